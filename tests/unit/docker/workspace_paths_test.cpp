/*
 * Exercises the checks that decide whether a host directory may be bind-mounted as a job's
 * workspace. The first two tests compare paths purely as text; the fixture tests then run
 * validation, recheck and permission tightening against real directories, links and files under a
 * temporary base. Validation takes a path and a root, can create what is missing, and returns the
 * resolved path; the recheck repeats the decision later on a tree that may have changed. Refusals
 * are compared by message, and the tests also look at the disk to prove that a refused path left
 * nothing behind.
 */
#include "docker/workspace_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "fakes/scoped_env.hpp"

namespace agent::docker {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not that of its target. A path that cannot
// be read gives 0, which matches none of the modes expected here. The mask keeps the setuid,
// setgid and sticky bits, so equality with 0700 also proves those are clear.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ContainmentPathTest, ComparisonForms) {
  EXPECT_EQ(normalizedContainmentPath("/srv/ws/", false), "/srv/ws");
  // The doubled slash and "." vanish and "a/.." cancels out, all on the text: none of these
  // directories has to exist.
  EXPECT_EQ(normalizedContainmentPath("/srv//ws/./a/../b", false), "/srv/ws/b");
  // The filesystem root loses its only slash and becomes the empty string, yet "/anything" must
  // still count as inside "/" in the table of the next test.
  EXPECT_EQ(normalizedContainmentPath("/", false), "");
  // The case-insensitive form also turns backslashes into slashes and folds to upper case, so two
  // spellings of one Windows path compare equal.
  EXPECT_EQ(normalizedContainmentPath("C:\\Data\\WS\\", true), "C:/DATA/WS");
  // On Linux a backslash is an ordinary file-name character.
  EXPECT_EQ(normalizedContainmentPath("/srv/a\\b", false), "/srv/a\\b");
}

TEST(ContainmentPathTest, WithinTable) {
  struct Case {
    std::string candidate, root;
    bool case_insensitive;
    // The two answers differ only when the candidate is the root itself: strictly within is false,
    // within-or-equal is true.
    bool within, within_or_equal;
  };
  // "/srv/wsx/job" begins with the text "/srv/ws" but is no child of it, so a match must end at a
  // segment boundary. "/srv/ws/../etc" reduces to "/srv/etc" before the comparison and falls
  // outside.
  const std::vector<Case> cases = {
      {"/srv/ws/job", "/srv/ws", false, true, true},
      {"/srv/ws/a/b", "/srv/ws/", false, true, true},
      {"/srv/ws", "/srv/ws", false, false, true},
      {"/srv/ws/", "/srv/ws", false, false, true},
      {"/srv/wsx/job", "/srv/ws", false, false, false},
      {"/srv/WS/job", "/srv/ws", false, false, false},  // case-sensitive here
      {"/srv/WS/job", "/srv/ws", true, true, true},
      {"C:\\Data\\ws\\job", "c:/data/WS", true, true, true},
      {"/srv/ws/../etc", "/srv/ws", false, false, false},
      {"/srv", "/srv/ws", false, false, false},
      {"/anything", "/", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " in " + c.root);
    EXPECT_EQ(pathWithinManagedRoot(c.candidate, c.root, c.case_insensitive), c.within);
    EXPECT_EQ(pathWithinOrEqualManagedRoot(c.candidate, c.root, c.case_insensitive),
              c.within_or_equal);
  }
}

// Gives each test a fresh base directory with the managed root and an "outside" directory as
// siblings, so "../outside" from the root names a real place. Only outside_ is created here; root_
// is left absent so that a test can see validation create it.
class WorkspacePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ws-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::path(tmpl);
    root_ = base_ / "workspaces";
    outside_ = base_ / "outside";
    fs::create_directories(outside_);
  }
  // remove_all deletes links themselves without following them, so links planted by a test are
  // harmless to their targets.
  void TearDown() override { fs::remove_all(base_); }

  std::string in(const std::string& rel) const { return (root_ / rel).string(); }
  // canonical throws for a missing path, so call this only once the root exists. It is needed
  // because the temporary directory may itself be reached through a link, while validation returns
  // resolved paths.
  std::string realRoot() const { return fs::canonical(root_).string(); }

  fs::path base_, root_, outside_;
};

TEST_F(WorkspacePathsTest, RefusalsBeforeTouchingTheDisk) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string q_root = core::quote(root_.string());
  // Containment is judged before the ".." rule: "../outside" is reported as outside the root,
  // while "a/../b" reduces to a path inside it and is refused for its ".." segment. The last row
  // passes an explicit length of 2, because a plain literal would end at the NUL and lose the "b".
  const std::vector<Case> cases = {
      {"", "bind path \"\" must be an absolute managed workspace path"},
      {"   ", "bind path \"   \" must be an absolute managed workspace path"},
      {"relative/job", "bind path \"relative/job\" must be an absolute managed workspace path"},
      {root_.string(),
       "bind path " + core::quote(root_.string()) + " is outside managed workspace root " + q_root},
      {in(""), "bind path " + core::quote(in("")) + " is outside managed workspace root " + q_root},
      {in("."),
       "bind path " + core::quote(in(".")) + " is outside managed workspace root " + q_root},
      {"/etc", "bind path \"/etc\" is outside managed workspace root " + q_root},
      {in("../outside"), "bind path " + core::quote(in("../outside")) +
                             " is outside managed workspace root " + q_root},
      {in("job/../../outside/x"), "bind path " + core::quote(in("job/../../outside/x")) +
                                      " is outside managed workspace root " + q_root},
      {in("a/../b"),
       "bind path " + core::quote(in("a/../b")) + " must not contain \"..\" segments"},
      // Case-sensitive on this host: another letter case is another directory.
      {(base_ / "WORKSPACES" / "job").string(),
       "bind path " + core::quote((base_ / "WORKSPACES" / "job").string()) +
           " is outside managed workspace root " + q_root},
      {root_.string() + "x/job", "bind path " + core::quote(root_.string() + "x/job") +
                                     " is outside managed workspace root " + q_root},
      {std::string(in("a")) + std::string("\0b", 2),
       "bind path " + core::quote(std::string(in("a")) + std::string("\0b", 2)) +
           " must be an absolute managed workspace path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Creation is switched on so that a path accepted or created by mistake would show up on disk.
    auto r = validateBindSourcePathWithin(c.path, root_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), core::Errc::kInvalidArgument);
  }
  EXPECT_FALSE(fs::exists(base_ / "b"));
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(WorkspacePathsTest, CreatesOwnerOnlyDirectoriesInsideTheRoot) {
  auto r = validateBindSourcePathWithin(in("job-1"), root_, true);
  ASSERT_TRUE(r) << r.error().message();
  // The result is the resolved root plus the cleaned relative path, not the caller's spelling.
  EXPECT_EQ(*r, realRoot() + "/job-1");
  EXPECT_TRUE(fs::is_directory(root_ / "job-1"));
  // The root did not exist before this call, so its mode shows that a newly made root is
  // owner-only as well.
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_ / "job-1"), 0700u);

  // Missing parents are made too; "." and repeated "/" are cleaned away.
  auto nested = validateBindSourcePathWithin(root_.string() + "//team/./job-2/", root_, true);
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, realRoot() + "/team/job-2");
  EXPECT_EQ(modeOf(root_ / "team"), 0700u);
  EXPECT_EQ(modeOf(root_ / "team" / "job-2"), 0700u);

  // An existing workspace with looser permissions is tightened.
  fs::create_directories(root_ / "loose");
  ::chmod((root_ / "loose").c_str(), 0777);
  ASSERT_TRUE(validateBindSourcePathWithin(in("loose"), root_, true));
  EXPECT_EQ(modeOf(root_ / "loose"), 0700u);

  // Without create nothing is made; a missing path below a safe ancestor passes.
  auto check = validateBindSourcePathWithin(in("later/job"), root_, false);
  ASSERT_TRUE(check) << check.error().message();
  // Neither the job directory nor its missing parent may appear when create is false.
  EXPECT_FALSE(fs::exists(root_ / "later"));
}

// A link is tolerated when it is the configured root itself; the next test shows that links below
// the root are refused.
TEST_F(WorkspacePathsTest, RootReachedThroughALinkIsResolved) {
  fs::create_directories(base_ / "real-root");
  fs::create_directory_symlink(base_ / "real-root", base_ / "root-link");
  auto r = validateBindSourcePathWithin((base_ / "root-link" / "job").string(), base_ / "root-link",
                                        true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, fs::canonical(base_ / "real-root").string() + "/job");
  EXPECT_TRUE(fs::is_directory(base_ / "real-root" / "job"));
}

TEST_F(WorkspacePathsTest, LinksAndFilesOnTheWayAreRefused) {
  fs::create_directories(root_ / "real" / "sub");
  fs::create_directory_symlink(outside_, root_ / "escape");
  fs::create_directory_symlink(root_ / "real", root_ / "inside-link");
  fs::create_directory_symlink(outside_, root_ / "real" / "deep-escape");
  fs::create_symlink(root_ / "missing-target", root_ / "dangling");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // validation looks at it.
  std::ofstream(root_ / "file") << "x";

  struct Case {
    std::string rel;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"escape", " traverses a link/reparse point"},
      {"escape/job", " traverses a link/reparse point"},
      {"inside-link/job", " traverses a link/reparse point"},  // even when it points inside
      {"real/deep-escape/job", " traverses a link/reparse point"},
      {"dangling", " traverses a link/reparse point"},
      {"dangling/job", " traverses a link/reparse point"},
      {"file", " is not a directory"},
      {"file/job", " is not a directory"},
  };
  // Both modes run over the same tree, creating first. A refusal that altered the tree could
  // therefore also change the answers of the checking pass.
  for (bool create : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel + (create ? " (create)" : " (check)"));
      auto r = validateBindSourcePathWithin(in(c.rel), root_, create);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "bind path " + core::quote(in(c.rel)) + c.suffix);
    }
  }
  // Nothing was created through the links.
  EXPECT_TRUE(fs::is_empty(outside_));
  // This directory would exist if "inside-link/job" had been followed and created.
  EXPECT_FALSE(fs::exists(root_ / "real" / "job"));
  EXPECT_FALSE(fs::exists(root_ / "missing-target"));
}

TEST_F(WorkspacePathsTest, RecheckBeforeStartSeesASwappedPath) {
  auto first = validateBindSourcePathWithin(in("team/job"), root_, true);
  ASSERT_TRUE(first) << first.error().message();
  auto again = recheckBindSourcePathWithin(in("team/job"), root_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);

  // The workspace itself is replaced by a link to the outside after the first check.
  fs::rename(root_ / "team" / "job", root_ / "team" / "job.old");
  fs::create_directory_symlink(outside_, root_ / "team" / "job");
  auto swapped = recheckBindSourcePathWithin(in("team/job"), root_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "bind path " + core::quote(in("team/job")) + " traverses a link/reparse point");

  // An ancestor is replaced by a link to a look-alike tree outside.
  fs::remove(root_ / "team" / "job");
  fs::rename(root_ / "team" / "job.old", root_ / "team" / "job");
  fs::rename(root_ / "team", root_ / "team.old");
  // With this directory in place "team/job" resolves to a real directory through the link, so the
  // refusal must come from the link and not from a missing path.
  fs::create_directories(outside_ / "job");
  fs::create_directory_symlink(outside_, root_ / "team");
  auto ancestor = recheckBindSourcePathWithin(in("team/job"), root_);
  ASSERT_FALSE(ancestor);
  EXPECT_EQ(ancestor.error().message(),
            "bind path " + core::quote(in("team/job")) + " traverses a link/reparse point");

  // A workspace that disappeared is not mounted either.
  auto missing = recheckBindSourcePathWithin(in("gone"), root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bind path " + core::quote(in("gone")) + " does not exist");
  // Unlike validation without create, which lets a missing path pass, the recheck demands that the
  // directory exists.
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);
}

TEST_F(WorkspacePathsTest, ManagedRootFromEnvironment) {
  {
    // The blanks around the value must be trimmed, since the root is compared with the plain path
    // below.
    agent::testing::ScopedEnv env("ORVANE_WORKSPACE_ROOT", "  " + root_.string() + "  ");
    auto root = managedWorkspaceRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, root_);
    auto r = validateBindSourcePath(in("job-env"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(fs::is_directory(root_ / "job-env"));
    auto re = recheckBindSourcePath(in("job-env"));
    ASSERT_TRUE(re) << re.error().message();
    auto outside = validateBindSourcePath((outside_ / "x").string());
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().message().find("is outside managed workspace root"),
              std::string::npos);
  }
  {
    agent::testing::ScopedEnv env("ORVANE_WORKSPACE_ROOT", std::nullopt);
    auto root = managedWorkspaceRoot();
    ASSERT_TRUE(root);
    // Only the default value is compared; validating a path here would work on directories under
    // the current directory.
    EXPECT_EQ(*root, fs::current_path() / "data" / "workspaces");
  }
}

TEST_F(WorkspacePathsTest, TightenPermissions) {
  fs::create_directories(root_ / "w");
  ::chmod((root_ / "w").c_str(), 0755);
  ASSERT_TRUE(tightenWorkspacePermissions(root_ / "w"));
  EXPECT_EQ(modeOf(root_ / "w"), 0700u);

  fs::create_directory_symlink(outside_, root_ / "l");
  ::chmod(outside_.c_str(), 0755);
  auto r = tightenWorkspacePermissions(root_ / "l");
  // Tightening must refuse the link, because a chmod that followed it would change a directory
  // outside the root.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("restrict managed workspace ACL: "));
  EXPECT_EQ(modeOf(outside_), 0755u);  // the link's target was not touched
}

}  // namespace
}  // namespace agent::docker
