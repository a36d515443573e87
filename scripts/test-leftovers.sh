#!/usr/bin/env bash
# Removes what test jobs of earlier runs left on the Docker engine: their containers, job
# networks and data volumes. An interrupted run (a cut-off soak, a killed session) leaves
# running job containers behind, and every agent the next run starts re-attaches them; the
# agent also keeps data volumes on purpose, so without this every run adds about a hundred.
#
#   test-leftovers.sh e2e   jobs of the end-to-end suites: job IDs "job-e2e-…" and objects
#                           labelled orvane.e2e.scope
#   test-leftovers.sh all   also the engine tests' jobs ("it-…") and objects with a label
#                           key under "orvane.test."; only when no test runs
#
# Objects of other jobs on the same engine are never touched.
set -uo pipefail

mode=${1:-e2e}
case "$mode" in
  e2e) ids='^job-e2e-' ;;
  all) ids='^(job-e2e-|it-)' ;;
  *) echo "usage: $0 e2e|all" >&2; exit 2 ;;
esac

if ! docker info >/dev/null 2>&1; then
  echo "test-leftovers: no Docker engine answers; nothing to clean"
  exit 0
fi

# A name or label set is a test's when its job ID matches or it carries a test label.
is_test_labels() {  # $1: comma-separated k=v labels
  # Test images carry orvane.test.image, and every container made from them inherits it.
  local labels
  labels=$(sed 's/\(^\|,\)orvane\.test\.image=[^,]*//g' <<<",$1,"),
  [[ $labels == *",orvane.e2e.scope="* ]] && return 0
  [[ $mode == all && $labels == *",orvane.test."* ]] && return 0
  local job
  job=$(sed -n 's/.*,orvane\.job_id=\([^,]*\),.*/\1/p' <<<"$labels")
  [[ -n $job ]] && grep -Eq "$ids" <<<"$job"
}

containers=()
while IFS=$'\t' read -r id labels; do
  [[ -n $id ]] && is_test_labels "$labels" && containers+=("$id")
done < <(docker ps -a --no-trunc --format '{{.ID}}\t{{.Labels}}')

networks=()
while IFS=$'\t' read -r name labels; do
  [[ -z $name ]] && continue
  if [[ $name == orvane-job-* ]] && grep -Eq "$ids" <<<"${name#orvane-job-}"; then
    networks+=("$name")
  elif is_test_labels "$labels"; then
    networks+=("$name")
  fi
done < <(docker network ls --format '{{.Name}}\t{{.Labels}}')

volumes=()
while IFS=$'\t' read -r name labels; do
  [[ -z $name ]] && continue
  if [[ $name == orvane-data-* ]] && grep -Eq "$ids" <<<"${name#orvane-data-}"; then
    volumes+=("$name")
  elif is_test_labels "$labels"; then
    volumes+=("$name")
  fi
done < <(docker volume ls --format '{{.Name}}\t{{.Labels}}')

# Containers first: a network or volume in use cannot go.
if ((${#containers[@]})); then
  printf '%s\n' "${containers[@]}" | xargs -r -n 50 docker rm -f -v >/dev/null 2>&1
fi
if ((${#networks[@]})); then
  printf '%s\n' "${networks[@]}" | xargs -r -n 50 docker network rm >/dev/null 2>&1
fi
if ((${#volumes[@]})); then
  printf '%s\n' "${volumes[@]}" | xargs -r -n 200 docker volume rm -f >/dev/null 2>&1
fi
echo "test-leftovers ($mode): removed ${#containers[@]} containers, ${#networks[@]} networks," \
  "${#volumes[@]} volumes"
exit 0
