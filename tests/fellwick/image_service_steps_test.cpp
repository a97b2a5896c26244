/*
 * Checks the installation of an image service on a node from two sides: the steps as data, with
 * their names, arguments, input and masking, and the shell scripts behind them by running these
 * under bash. Storage is prepared first, then the package is copied, harbor.yml is written from
 * its template and the installer is started. The administrator password reaches the configure
 * script on standard input, and several tests make sure it shows up nowhere else. Tests that
 * format disks need root; they use loop devices over temporary files and a mount namespace with
 * its own fstab.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/steps.hpp"
#include "step_run.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace fs = std::filesystem;
using tarsen::testing::readFile;
using tarsen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::runBash;
using testing::runStep;

// Each path has to be absolute or its default is used, and the default data volume is derived from
// the mount directory after that has been normalised. An unset or negative port becomes 8090, and
// a blank password is replaced by the configured one.
TEST(ImageServiceOptions, Normalisation) {
  struct Case {
    ImageServiceInstallOptions in;
    std::string mount_dir, data_volume, admin_pass;
    int64_t port;
  };
  // In the second row the blanks around " //srv//reg/ " go first, then the doubled and trailing
  // slashes, which leaves /srv/reg and from it /srv/reg/solvane/data. In the last row
  // "/v/./w/../z/" is resolved as text to /v/z, with no such directory needed.
  const Case kCases[] = {
      {{.mount_dir = "relative"}, "/data", "/data/solvane/data", "configured", 8090},
      {{.mount_dir = " //srv//reg/ ", .listen_port = -1, .admin_pass = "  "},
       "/srv/reg",
       "/srv/reg/solvane/data",
       "configured",
       8090},
      {{.listen_port = 5000, .admin_pass = " own ", .data_volume = "x/y"},
       "/data",
       "/data/solvane/data",
       "own",
       5000},
      {{.data_volume = "/v/./w/../z/"}, "/data", "/v/z", "configured", 8090},
  };
  for (const Case& c : kCases) {
    ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(c.in, "configured");
    EXPECT_EQ(o.mount_dir, c.mount_dir) << c.in.mount_dir;
    EXPECT_EQ(o.data_volume, c.data_volume) << c.in.data_volume;
    EXPECT_EQ(o.admin_pass, c.admin_pass);
    EXPECT_EQ(o.listen_port, c.port);
  }
}

TEST(ImageServiceSteps, FourStepsWithThePasswordMasked) {
  Client c = New("/etc/fellwick", "c1");
  c.maintenance = MaintenanceNode{.host = "10.0.0.5"};
  // The trailing blank is deliberate input: names are compared exactly below, and it shows in
  // three of them while the copy step trims it.
  NodeTarget t{.ip = "10.0.0.9 ", .ssh = {.user = "ops", .password = "node-pw", .sudo = true}};
  // A blank address yields no steps at all rather than steps without a target.
  EXPECT_TRUE(c.InstallImageService({.ip = " "}, {}).empty());
  // The quote in the password makes shell quoting change its text, so masking has to cover the
  // quoted form as well.
  ImageServiceInstallOptions o{
      .device = "/dev/vdb", .listen_host = "reg.test", .admin_pass = "Adm'n-pw"};
  std::vector<Step> steps = c.InstallImageService(t, o);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].name, "Prepare image service storage 10.0.0.9 ");
  EXPECT_EQ(steps[1].name, "Copy image service installer 10.0.0.9");
  EXPECT_EQ(steps[2].name, "Configure image service 10.0.0.9 ");
  EXPECT_EQ(steps[3].name, "Install image service 10.0.0.9 ");
  for (const Step& st : steps) {
    EXPECT_THAT(st.redacted, Not(HasSubstr("node-pw"))) << st.name;
    // Searches for the part before the quote: the whole password would not be found in a quoted
    // form, and the check would pass for the wrong reason.
    EXPECT_THAT(st.redacted, Not(HasSubstr("Adm"))) << st.name;
  }
  EXPECT_THAT(steps[2].secrets, ::testing::Contains("Adm'n-pw"));
  // No password in any process's arguments: they travel as input lines.
  for (const Step& st : steps) {
    for (const std::string& a : st.args) {
      EXPECT_THAT(a, Not(HasSubstr("node-pw"))) << st.name;
      EXPECT_THAT(a, Not(HasSubstr("Adm"))) << st.name;
    }
  }
  // The node password stands twice, with a password login and sudo both set on the target, and the
  // administrator password comes last. Input is consumed line by line, so this order is part of
  // the contract with the scripts.
  EXPECT_EQ(steps[2].input, "node-pw\nnode-pw\nAdm'n-pw\n");
  // Each argument fits what the kernel takes for one (128 KiB with its
  // end): the scripts are quoted again at each hop, which multiplies their
  // quotes, and a step past it fails at its start with nothing in its log.
  // The deepest quoting: a password and sudo on both hosts.
  Client deep = New("/etc/fellwick", "c1");
  deep.maintenance = MaintenanceNode{.host = "10.0.0.5",
                                     .ssh = {.user = "ops", .password = "maint-pw", .sudo = true}};
  size_t longest = 0;
  for (const Step& st : deep.InstallImageService(t, o)) {
    for (const std::string& a : st.args) longest = std::max(longest, a.size());
  }
  // Printed on success too, which shows how much room is left below the limit.
  std::printf("longest argument of a two-hop install step: %zu bytes\n", longest);
  EXPECT_LT(longest, 128u * 1024u);
  // The import of old tasks reads these assignment lines.
  EXPECT_THAT(steps[0].redacted, HasSubstr("device=/dev/vdb"));
  EXPECT_THAT(steps[2].redacted, HasSubstr("listen_port=8090"));
  // The package goes to a mktemp file, never a fixed name under /tmp.
  EXPECT_THAT(steps[1].redacted, HasSubstr("mktemp"));
  EXPECT_THAT(steps[1].redacted, Not(HasSubstr("/tmp/tarsen-solvane.tar")));

  Client local = New("/etc/fellwick", "c1");
  // With neither a maintenance node nor SSH settings on the target the step starts with a local
  // login shell.
  Step probe = local.ProbeImageServiceDisks({.ip = " 10.0.0.9"});
  EXPECT_EQ(probe.name, "Probe image service disks 10.0.0.9");
  EXPECT_EQ(probe.args[0], "bash");
  EXPECT_EQ(probe.args[1], "-lc");
}

// Runs the script builders' output against a temporary mount directory. The framework creates a
// new fixture for each test, so no harbor.yml is carried from one test to another, though several
// runs within one test share the directory.
class ImageServiceScripts : public ::testing::Test {
 protected:
  // Replaces an earlier template, so one test can configure several times from different ones.
  void writeTemplate(const std::string& text) {
    fs::create_directories(dir_.file("solvane"));
    dir_.write("solvane/harbor.yml.tmpl", text);
  }
  // The configure script reads the administrator password from its input.
  testing::RunResult configure(const ImageServiceInstallOptions& o) {
    // The script travels as an argument of bash, which leaves standard input free for the password
    // line.
    return testing::runArgs({"bash", "-c", imageServiceConfigureScript(o)}, {}, "",
                            std::chrono::seconds(120), secretInput({o.admin_pass}));
  }
  // The password holds a quote, a backslash, a hash and a blank, which have a meaning to the
  // shell, to awk or to YAML. It is not blank, so the empty configured password passed here is not
  // used.
  ImageServiceInstallOptions options() {
    return normalizeImageServiceInstallOptions({.mount_dir = dir_.path(),
                                                .listen_host = "reg.test",
                                                .listen_port = 8443,
                                                .admin_pass = "it's \\ #x",
                                                .data_volume = dir_.file("vol")},
                                               "");
  }
  TempDir dir_;
};

TEST_F(ImageServiceScripts, ConfigureRewritesHarborYml) {
  // Holds three port keys and two data_volume lines, one of them commented out, so a rewrite that
  // matched key names without regard to their section would change too much.
  writeTemplate(
      "hostname: reg.mydomain.com\n"
      "http:\n"
      "  # port for http\n"
      "  port: 80\n"
      "https:\n"
      "  port: 443\n"
      "  certificate: /c\n"
      "harbor_admin_password: Harbor12345\n"
      "# data_volume: /old\n"
      "data_volume: /older\n"
      "storage_service:\n"
      "  ca_bundle: x\n"
      "database:\n"
      "  port: 5432\n");
  auto r = configure(options());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "harbor.yml generated at " + dir_.file("solvane/harbor.yml") + "\n");
  // Only the port under http changes; the database port stays. The https and storage_service
  // blocks are commented out line by line beneath a note, and the two data_volume lines become
  // one. In a single-quoted YAML value the quote is doubled, while the backslash and the hash stay
  // as they are: it's becomes it''s.
  EXPECT_EQ(readFile(dir_.file("solvane/harbor.yml")),
            "hostname: 'reg.test'\n"
            "http:\n"
            "  # port for http\n"
            "  port: 8443\n"
            "# https disabled by TARSen image service installer\n"
            "# https:\n"
            "#   port: 443\n"
            "#   certificate: /c\n"
            "harbor_admin_password: 'it''s \\ #x'\n"
            "data_volume: '" +
                dir_.file("vol") +
                "'\n"
                "# storage_service disabled by TARSen image service installer\n"
                "# storage_service:\n"
                "#   ca_bundle: x\n"
                "database:\n"
                "  port: 5432\n");
  // The script creates the data volume directory itself; the test did not.
  EXPECT_TRUE(fs::is_directory(dir_.file("vol")));
  // The file holds the password: only its owner may read it.
  EXPECT_EQ(fs::status(dir_.file("solvane/harbor.yml")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The script text ends up in a process argument, so it must be free of the password.
  EXPECT_THAT(imageServiceConfigureScript(options()), Not(HasSubstr("#x")));

  // A template without a data_volume line gets one appended, whereas missing http and password
  // lines are not added. The run also has to replace the harbor.yml left by the first one.
  writeTemplate("hostname: x\n");
  ASSERT_EQ(configure(options()).status, 0);
  EXPECT_EQ(readFile(dir_.file("solvane/harbor.yml")),
            "hostname: 'reg.test'\ndata_volume: '" + dir_.file("vol") + "'\n");

  // awk runs as root for the whole rewrite; its environment does not hold
  // the password (an awk ahead on the path records what it was given).
  fs::create_directories(dir_.file("bin"));
  const std::string seen = dir_.file("bin/awk.seen");
  // The wrapper records its environment and arguments, then drops the first PATH entry, its own
  // directory, before it starts awk again; otherwise it would call itself without end. It
  // truncates the record on each call, so the file shows the latest call.
  dir_.write("bin/awk", "#!/bin/sh\nenv >'" + seen + "'\nprintf '%s\\n' \"$@\" >>'" + seen +
                            "'\nPATH=${PATH#*:} exec awk \"$@\"\n");
  fs::permissions(dir_.file("bin/awk"), fs::perms::owner_all);
  writeTemplate("harbor_admin_password: x\n");
  // Same call as configure(), spelled out here because it needs its own PATH.
  auto r2 = testing::runArgs({"bash", "-c", imageServiceConfigureScript(options())},
                             {"PATH=" + dir_.file("bin") + ":" + std::getenv("PATH")}, "",
                             std::chrono::seconds(120), secretInput({options().admin_pass}));
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_THAT(readFile(dir_.file("solvane/harbor.yml")),
              HasSubstr("harbor_admin_password: 'it''s \\ #x'\n"));
  const std::string given = readFile(seen);
  // Proves that the wrapper ran and saw the other values; without this the absence of the password
  // below would mean nothing.
  EXPECT_THAT(given, HasSubstr("TARSEN_YAML_HOST='reg.test'"));
  EXPECT_THAT(given, Not(HasSubstr("#x")));
}

TEST_F(ImageServiceScripts, ConfigureRefusesLineBreaksAndBlanks) {
  writeTemplate("hostname: x\n");
  ImageServiceInstallOptions o = options();
  // Written out unchecked, the second line would become a YAML key of its own and set the password
  // again.
  o.admin_pass = "a\nharbor_admin_password: b";
  auto r = configure(o);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("must not contain line breaks"));
  // The refusal comes before the output file is created, so no partial configuration is left.
  EXPECT_FALSE(fs::exists(dir_.file("solvane/harbor.yml")));
  o = options();
  // Set after options() has normalised the rest, so the blank value reaches the script instead of
  // being replaced by a default. The blank host below works the same way.
  o.admin_pass = "";
  EXPECT_EQ(configure(o).status, 2);
  o = options();
  o.listen_host = " ";
  auto no_host = configure(o);
  EXPECT_EQ(no_host.status, 2);
  EXPECT_THAT(no_host.err, HasSubstr("ERROR: listen host is required."));
}

// A check that fails says what is missing, on one ERROR line, and keeps the
// status of its test.
TEST_F(ImageServiceScripts, EveryFailingCheckNamesWhatIsMissing) {
  Client local = New("/etc/fellwick", "c1");
  // Does not exist yet; the first case depends on that.
  local.installer_dir = dir_.file("installer");
  ImageServiceInstallOptions o = options();
  o.mount_dir = dir_.file("mnt");
  // Without SSH settings the copy step runs on this machine, so its messages name local paths.
  const NodeTarget here{.ip = "10.0.0.9"};
  auto copy = [&] {
    std::vector<Step> steps = local.InstallImageService(here, o);
    EXPECT_EQ(steps.size(), 4u);
    // The expectation above does not end the lambda, so a wrong count returns an empty result
    // instead of indexing past the end.
    return steps.size() == 4 ? runStep(steps[1]) : testing::RunResult{};
  };
  struct Case {
    std::string what;
    std::function<testing::RunResult()> run;
    std::string error;
  };
  // The order matters: the first case needs the package directory to be missing, and the second
  // creates it, still empty. This happens when the case is run, not when the table is built.
  const Case cases[] = {
      {"copy without the package directory", copy,
       "ERROR: image service package directory not found: " + dir_.file("installer") +
           "/solvane\n"},
      {"copy of a package without its template",
       [&] {
         fs::create_directories(dir_.file("installer/solvane"));
         return copy();
       },
       "ERROR: image service template not found: " + dir_.file("mnt") +
           "/solvane/harbor.yml.tmpl\n"},
      {"configure without the template", [&] { return configure(o); },
       "ERROR: image service template not found: " + dir_.file("mnt") +
           "/solvane/harbor.yml.tmpl\n"},
      {"install without the installer", [&] { return runBash(imageServiceInstallScript(o)); },
       "ERROR: image service installer not found: " + dir_.file("mnt") + "/solvane/install.sh\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult r = c.run();
    // A missing file gives status 1, while a refused value gives 2 in the other tests. The error
    // text is compared whole, so extra output from a failing command would be noticed.
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.error) << c.what;
  }
}

// Without a device there is nothing to format or mount, so the script can run without root and
// outside a mount namespace.
TEST_F(ImageServiceScripts, StorageWithoutDeviceAndWithABadOne) {
  ImageServiceInstallOptions o = options();
  o.mount_dir = dir_.file("mnt");
  auto r = runBash(imageServiceStoragePrepareScript(o));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "image service storage ready: " + dir_.file("mnt") + "\n");
  // A bare name is not accepted in place of a path such as /dev/vdb.
  o.device = "sdb";
  auto bad = runBash(imageServiceStoragePrepareScript(o));
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("ERROR: invalid device sdb"));
}

TEST(ImageServiceDiskProbe, PrintsTheDiskList) {
  auto r = runBash(std::string(imageServiceDiskProbeScript()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = boost::json::parse(r.out).as_object();
  ASSERT_TRUE(v.at("disks").is_array());
  // The disks depend on the machine, so only the shape of each entry is checked, and an empty list
  // passes. Boost.JSON keeps insertion order, so the key order is checked as well.
  for (const auto& d : v.at("disks").as_array()) {
    std::vector<std::string> keys;
    for (const auto& kv : d.as_object()) keys.emplace_back(kv.key());
    EXPECT_THAT(keys, ElementsAre("device", "filesystem", "block_type", "mount_point", "total_gb",
                                  "free_gb", "formatted", "mountable", "available", "uuid"));
    EXPECT_NE(d.at("block_type").as_string(), "loop");
  }
}

// ---- storage on a real block device, in a private mount namespace ----

class LoopDevice {
 public:
  // Attaches a sparse 64 MiB file as a block device. The dd calls need conv=notrunc, as dd would
  // otherwise cut the file off behind the bytes it writes.
  LoopDevice(const std::string& image, bool partition_table) {
    runBash("truncate -s 64M " + image);
    if (partition_table) {
      // One DOS partition entry and the boot signature.
      runBash(
          "printf "
          "'\\000\\040\\041\\000\\203\\212\\010\\202\\000\\010\\000\\000\\000\\000\\001\\000' |"
          " dd of=" +
          image +
          " bs=1 seek=446 conv=notrunc 2>/dev/null && printf '\\125\\252' |"
          " dd of=" +
          image + " bs=1 seek=510 conv=notrunc 2>/dev/null");
    }
    auto r = runBash("losetup -f --show " + image);
    // losetup prints the device it picked and a line break, which is cut off here. On failure the
    // path stays empty, and callers have to check that before they use it.
    if (r.status == 0 && !r.out.empty()) path_ = r.out.substr(0, r.out.size() - 1);
  }
  // A device declared in a test body is detached before the fixture removes the directory that
  // holds its image.
  ~LoopDevice() {
    if (!path_.empty()) runBash("losetup -d " + path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StorageOnLoopDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips instead of failing where the tools or rights are missing; a skip in SetUp also keeps
    // the test body from running.
    if (::geteuid() != 0 ||
        runBash("command -v losetup && command -v unshare && command -v mkfs.ext4").status != 0) {
      GTEST_SKIP() << "needs root, losetup, unshare and mkfs.ext4";
    }
    // A bind mount needs an existing source, so the file is created even though it is empty.
    dir_.write("fstab", "");
  }
  // Runs the script in its own mount namespace with a private /etc/fstab.
  testing::RunResult inNamespace(const std::string& script) {
    // The bind mount stands ahead of the script, so entries the script adds land in the test's own
    // file and can be read there afterwards. Private propagation keeps its mounts out of the
    // machine's view, and they vanish with the namespace when bash ends, which frees the loop
    // device.
    const std::string inner = "mount --bind " + dir_.file("fstab") + " /etc/fstab && " + script;
    return testing::runArgs({"unshare", "-m", "--propagation", "private", "bash", "-c", inner});
  }
  TempDir dir_;
};

TEST_F(StorageOnLoopDevice, ImageServiceFormatsOnlyABlankDeviceWhenAllowed) {
  LoopDevice blank(dir_.file("blank.img"), false);
  LoopDevice partitioned(dir_.file("table.img"), true);
  ASSERT_FALSE(blank.path().empty());
  ASSERT_FALSE(partitioned.path().empty());
  ImageServiceInstallOptions o{.device = partitioned.path(), .mount_dir = dir_.file("mnt")};
  // Permission to format is given here, so the partition table alone must cause the refusal.
  o.format = true;
  auto refused = inNamespace(imageServiceStoragePrepareScript(o));
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("refusing to format"));
  // With -p blkid reads the device itself instead of its cache, so this shows that the table is
  // still on the disk.
  EXPECT_NE(runBash("blkid -p -o value -s PTTYPE " + partitioned.path()).out, "");

  o.device = blank.path();
  // Even a blank device needs the confirmation. The refusal leaves it blank, which the next run
  // relies on.
  o.format = false;
  auto unconfirmed = inNamespace(imageServiceStoragePrepareScript(o));
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_THAT(unconfirmed.err, HasSubstr("explicit format confirmation is required"));

  o.format = true;
  // findmnt has to run in the same shell as the script, because the mount is gone once that
  // namespace ends.
  auto formatted = inNamespace(imageServiceStoragePrepareScript(o) + "\nfindmnt -n -o SOURCE " +
                               dir_.file("mnt"));
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  EXPECT_THAT(formatted.out, HasSubstr("Formatting " + blank.path() + " as ext4"));
  // This is the line from findmnt: in the "Formatting" message a blank follows the path, not a
  // line break.
  EXPECT_THAT(formatted.out, HasSubstr(blank.path() + "\n"));
  // The match begins at the blank before the mount point, which leaves open how the entry names
  // the device.
  EXPECT_THAT(readFile(dir_.file("fstab")),
              HasSubstr(" " + dir_.file("mnt") + " ext4 defaults,nofail 0 2\n"));
}

// blkid also answers for a blank partition (with its entry in the parent's
// table), which must not read as a signature of the partition itself.
TEST_F(StorageOnLoopDevice, ImageServiceFormatsABlankPartition) {
  LoopDevice disk(dir_.file("disk.img"), true);
  ASSERT_FALSE(disk.path().empty());
  const std::string part = disk.path() + "p1";
  // Makes the partition usable where nothing creates device nodes: it asks the kernel up to 20
  // times to add the partition, pausing after a failed try, and then creates a missing node from
  // the numbers in sysfs. A dev file reading 259:3, for example, is split at the colon into major
  // 259 and minor 3.
  auto made = runBash("set -e; l=" + disk.path() +
                      "; b=${l#/dev/}; for i in $(seq 1 20); do [ -e /sys/block/$b/${b}p1 ] && "
                      "break; partx -a $l 2>/dev/null || sleep 0.2; done; "
                      "d=$(cat /sys/block/$b/${b}p1/dev); [ -b ${l}p1 ] || mknod ${l}p1 b "
                      "${d%%:*} ${d##*:}");
  ASSERT_EQ(made.status, 0) << made.err;
  ImageServiceInstallOptions o{.device = part, .mount_dir = dir_.file("mnt")};
  o.format = true;
  auto formatted = inNamespace(imageServiceStoragePrepareScript(o));
  // An expectation rather than an assertion, so that a failure still reaches the cleanup below.
  EXPECT_EQ(formatted.status, 0) << formatted.err;
  EXPECT_THAT(formatted.out, HasSubstr("Formatting " + part + " as ext4"));
  // The partition is dropped before the LoopDevice destructor detaches the disk; the node may have
  // been made by hand, so it is deleted too.
  runBash("partx -d " + disk.path() + " 2>/dev/null; rm -f " + part);
}

TEST_F(StorageOnLoopDevice, NodeRepairRefusesAPartitionTableAndInvalidPaths) {
  LoopDevice partitioned(dir_.file("table.img"), true);
  ASSERT_FALSE(partitioned.path().empty());
  const std::string repair = std::string(nodeStorageRepairScript());
  // This script takes its devices from the environment. The inner bash -c makes the assignment
  // hold for the whole script; put directly in front of the text it would apply to the first
  // command only.
  auto refused = inNamespace("TARSEN_STORAGE_DEVICES=" + shellQuote(partitioned.path()) +
                             " bash -c " + shellQuote(repair));
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("refusing to format"));
  // The refusal comes before any entry is written to fstab.
  EXPECT_EQ(readFile(dir_.file("fstab")), "");

  auto invalid = inNamespace("TARSEN_STORAGE_DEVICES=sdb bash -c " + shellQuote(repair));
  EXPECT_EQ(invalid.status, 2);
  EXPECT_THAT(invalid.err, HasSubstr("ERROR: invalid device sdb"));
  // An empty selection is an error with its own message, not a run that succeeds without doing
  // anything.
  auto none = inNamespace("TARSEN_STORAGE_DEVICES= bash -c " + shellQuote(repair));
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("ERROR: no storage device selected."));
}

}  // namespace
}  // namespace tarsen::fellwick
