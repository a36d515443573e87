// Differential check of job signatures against the platform's signer: reads the lines that
// fuzz/sign_vectors.py writes (a job as the signer's side wrote it, the secret, the signer's
// canonical v2 payload and signature) and signs each job as the agent does, from the job text
// through the poll decoder to the v2 message. Exit status 1 when any job disagrees.
//
// Usage: sign_vectors_check <vectors.jsonl>   ("-" or nothing: standard input)

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/json/value.hpp>

#include "client/records_json.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "jobs/signature.hpp"

using namespace agent;

namespace {

std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The first difference of two texts, for the report.
std::string firstDifference(const std::string& ours, const std::string& theirs) {
  std::size_t i = 0;
  while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
  const std::size_t from = i > 40 ? i - 40 : 0;
  return "ours   ..." + ours.substr(from, 100) + "\n    theirs ..." + theirs.substr(from, 100);
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc > 1 && std::string(argv[1]) != "-") {
    file.open(argv[1], std::ios::binary);
    if (!file) {
      std::cerr << "sign_vectors_check: cannot open " << argv[1] << "\n";
      return 2;
    }
    in = &file;
  }
  std::size_t checked = 0;
  std::size_t failed = 0;
  std::string line;
  while (std::getline(*in, line)) {
    if (line.empty()) continue;
    ++checked;
    auto report = [&](const std::string& what) {
      if (++failed <= 10) std::cerr << "vector " << checked << ": " << what << "\n";
    };
    auto parsed = core::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      report("not a JSON object: " + (parsed ? std::string() : parsed.error().message()));
      continue;
    }
    const auto& vec = parsed->get_object();
    const auto* job_value = vec.if_contains("job");
    if (job_value == nullptr) {
      report("no job");
      continue;
    }
    auto job = client::decodeJob(*job_value);
    if (!job) {
      report("decode job: " + job.error().message());
      continue;
    }
    const boost::json::object payload = jobs::signPayloadV2(*job);
    auto canonical = core::json::canonicalRecordChecked(payload);
    if (!canonical) {
      report("canonical payload: " + canonical.error().message());
      continue;
    }
    const std::string want_payload = text(vec, "payload");
    if (*canonical != want_payload) {
      report("payload differs:\n    " + firstDifference(*canonical, want_payload));
      continue;
    }
    auto message =
        jobs::jobSignMessageV2(job->id, job->action, job->job_nonce, job->job_expires, payload);
    if (!message) {
      report("message: " + message.error().message());
      continue;
    }
    const std::string ours = core::hmacSha256Hex(text(vec, "secret"), *message);
    if (ours != text(vec, "v2")) report("signature differs: " + ours + " vs " + text(vec, "v2"));
  }
  std::cout << "sign_vectors_check: " << checked << " jobs, " << failed << " disagree\n";
  if (checked == 0) return 1;
  return failed == 0 ? 0 : 1;
}
