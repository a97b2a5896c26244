// Every step the installer driver builds, with every value a request can
// bring at the bound the API keeps it to, keeps each process argument and
// environment entry under kMaxCommandArgumentBytes. The scripts are quoted
// again at each hop, so the deepest nesting (a password login with sudo on
// the maintenance node and on the node behind it) is where they are longest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fellwick/client.hpp"
#include "fellwick/image_copy_job.hpp"
#include "fellwick/steps.hpp"
#include "platform/text_bounds.hpp"

namespace tarsen::fellwick {
namespace {

// A path of `bytes` bytes made of components at their own bound.
std::string PathAt(size_t bytes) {
  // The room left is read after the slash is appended, so it already counts that byte. With 1024
  // bytes and components of 255, each round adds 256 bytes and the fourth lands on 1024 exactly. A
  // size of zero skips the loop and gives an empty path.
  std::string p;
  while (p.size() < bytes) {
    p += '/';
    p += std::string(std::min(kMaxPathComponentBytes, bytes - p.size()), 'p');
  }
  return p;
}

// A host name of 253 bytes: labels of 63 letters.
std::string LongHost() {
  // The first label has no dot before it, so growth starts at 63. Each loop round adds 64 bytes, a
  // dot and a full label: 63, 127, 191. It stops there because 255 would pass 253.
  std::string h(63, 'h');
  while (h.size() + 64 <= 253) h.append(".").append(63, 'h');
  h.append(".").append(253 - h.size() - 1, 'h');
  return h;
}

// Sizes leave out the terminating NUL. An environment entry counts whole, with its name and equals
// sign, because the system passes it as one string just like an argument. The step's input is not
// measured: bytes sent over standard input are not subject to the argument limit.
size_t LongestArgument(const Step& st) {
  size_t n = 0;
  for (const std::string& a : st.args) n = std::max(n, a.size());
  for (const std::string& e : st.env) n = std::max(n, e.size());
  return n;
}

// The label names the round in failure traces and in the printed summary; the flag picks the
// branch taken by the ssh lambda below.
struct Login {
  const char* label;
  bool key;  // a key file instead of a password
};

TEST(CommandBounds, EveryStepFitsOneArgumentWithEveryValueAtItsBound) {
  const std::string host = LongHost();
  const std::string user(64, 'u');
  const std::string name(kMaxNameBytes, 'n');
  const std::string path = PathAt(kMaxPathBytes);
  const std::string description(kMaxDescriptionBytes, 'd');
  const std::string login_password(kMaxLoginPasswordBytes, 'w');
  const std::string secret(kMaxSecretBytes, 's');
  // The five bytes of "/dev/" come out of the name bound, so the whole string is exactly
  // kMaxNameBytes long.
  const std::string device = "/dev/" + std::string(kMaxNameBytes - 5, 'v');
  // 10 bytes of registry and slash, 1000 of name, a colon and 128 of tag: 1139 bytes in total.
  const std::string image = "r.example/" + std::string(1000, 'i') + ":" + std::string(128, 't');

  for (const Login& login : {Login{"password logins", false}, Login{"key logins", true}}) {
    SCOPED_TRACE(login.label);
    // Builds the same login for both hops. In the password round the login and sudo passwords are
    // both set, so the longer askpass scripts are produced; in the key round no password is set
    // while sudo stays on, which gives the short "sudo -n" form. Port 65535 is the widest a port
    // can be written.
    auto ssh = [&] {
      SSHOptions o{.user = user, .port = 65535, .sudo = true};
      if (login.key) {
        o.private_key_path = path;
      } else {
        o.password = login_password;
        o.sudo_password = login_password;
      }
      return o;
    };
    Client c = New(path, name);
    // Set before the first step is built, since the builders take the maintenance host and its
    // login from the client.
    c.maintenance = MaintenanceNode{.host = host,
                                    .ssh = ssh(),
                                    .access_mode = "online",
                                    .resource_url = description,
                                    .installer_url = description,
                                    .resources_url = description,
                                    .kube_resources_base_url = description,
                                    .installer_dir = path,
                                    .fellwick_dir = path};
    const NodeTarget node{.ip = host, .xpu_mode = name, .xpu_type = name, .ssh = ssh()};
    const std::vector<std::string> hosts = {host};
    ClusterOptions cluster{.masters = hosts,
                           .etcds = hosts,
                           .workers = hosts,
                           .service_cidr = name,
                           .cluster_cidr = name,
                           .port_range = name,
                           .max_pods = 110,
                           .ntp_server = name,
                           .external_eip = name,
                           .dns_domain = name,
                           .xpu_mode = name,
                           .xpu_type = name,
                           .kubelet_root_data = path,
                           .containerd_root_data = path,
                           .ssh = ssh()};
    NodeOptions nodes{.masters = hosts,
                      .etcds = hosts,
                      .workers = hosts,
                      .xpu_mode = name,
                      .xpu_type = name,
                      .ssh = ssh()};
    const ImageServiceInstallOptions service{.device = device,
                                             .mount_dir = path,
                                             .listen_host = name,
                                             .listen_port = 65535,
                                             .admin_pass = secret,
                                             .data_volume = path,
                                             .format = true};
    const imageCopyCommandData copy{.SourceRegistry = "r.example",
                                    .SourceImage = image,
                                    .SourceAuthType = "bearer",
                                    .SourceUsername = name,
                                    .SourcePassword = secret,
                                    .SourceToken = secret,
                                    .SourceTLSSkip = true,
                                    .TargetRegistry = name,
                                    .TargetImage = image,
                                    .TargetUsername = "admin",
                                    .TargetPassword = secret};

    std::vector<Step> steps;
    // Takes the vector by value, so a builder's result can be passed straight in and its steps
    // moved out one by one. Builders that return a single Step use push_back instead.
    auto add = [&](std::vector<Step> more) {
      for (Step& st : more) steps.push_back(std::move(st));
    };
    add(c.UploadInstaller());
    add(c.PrepareMaintenance());
    add(c.TestMaintenance());
    add(c.Install(cluster));
    add(c.PrepareNodeSSHAuth(nodes));
    add(c.InitNodes(cluster, nodes, true));
    add(c.DeleteNodes(nodes));
    add(c.Destroy());
    add(c.CheckNodes({node}));
    add(c.TestNodes({node}));
    add(c.CleanupNodeContainerEnvironment(node));
    // Eight devices, each at the name bound, make the device list alone eight times kMaxNameBytes
    // long before separators and quoting.
    add(c.RepairNodeStorage(node, {.devices = std::vector<std::string>(8, device)}));
    // The description-sized text fills the command slot here, so it is quoted at each hop like a
    // real command.
    steps.push_back(c.TerminalStep(node, description));
    steps.push_back(c.TerminalSessionStep(node));
    steps.push_back(c.ProbeImageServiceDisks(node));
    add(c.InstallImageService(node, service));
    for (const char* component : {"monitor", "pintor", "grimhaven", "jupyterlab-proxy"}) {
      Result<std::vector<Step>> activated = c.ActivateComponent({.name = component,
                                                                 .variant = name,
                                                                 .xpu_mode = name,
                                                                 .db_conn = description,
                                                                 .db_token = secret,
                                                                 .server_port = 65535,
                                                                 .db_data = path,
                                                                 .install_db = true,
                                                                 .kube_conn = description,
                                                                 .proxy_port = 65535,
                                                                 .minio_size = 1 << 20,
                                                                 .minio_path = path});
      // Ends the test if the request is refused, because the next line dereferences the result and
      // needs a value in it.
      ASSERT_TRUE(activated) << component;
      add(std::move(*activated));
    }
    // The maintenance node is addressed as a target with its own host and login, which lets the
    // copy commands go through the same TerminalStep as the nodes.
    const NodeTarget maintenance{.ip = host, .ssh = c.maintenance->ssh};
    // One token gives one task directory, shared by the start, status and cancel commands below.
    const std::string dir = imageCopyRemoteTaskDir(imageCopyTaskToken());
    // The registry secrets are handed over as a separate list of lines; status and cancel need
    // none.
    steps.push_back(c.TerminalStep(maintenance,
                                   imageCopyRemoteStartCommand(dir, imageCopyCommand(copy)),
                                   imageCopySecretLines(copy)));
    steps.push_back(c.TerminalStep(maintenance, imageCopyRemoteStatusCommand(dir)));
    steps.push_back(c.TerminalStep(maintenance, imageCopyRemoteCancelCommand(dir)));

    size_t longest = 0;
    std::string longest_step;
    for (const Step& st : steps) {
      const size_t n = LongestArgument(st);
      // A non-fatal check, so one step over the bound does not hide others after it. The strict
      // comparison below keeps the first of several equally long steps, and the name is cut to 40
      // characters for the summary.
      EXPECT_LE(n, kMaxCommandArgumentBytes) << st.name;
      if (n > longest) {
        longest = n;
        longest_step = st.name.substr(0, 40);
      }
    }
    // The spare room is counted against 131072 bytes, the longest single argument Linux accepts
    // with 4 KiB pages, and not against kMaxCommandArgumentBytes, which the check above uses.
    std::printf("%s: longest argument %zu bytes (%s), %zu bytes to spare under 128 KiB\n",
                login.label, longest, longest_step.c_str(), size_t{128 * 1024} - longest);
  }
}

// The bounds themselves: a path is refused for its length and for any one
// component, a secret for its length; the answer names the field.
TEST(CommandBounds, PathsAndSecretsAreRefusedPastTheirBounds) {
  struct Case {
    BoundedText field;
    std::string want;  // "" when within
  };
  const std::string at = PathAt(kMaxPathBytes);
  // The extra byte breaks both rules: the path becomes 1025 bytes and its last component 256. The
  // table expects the length message, which pins the total length as the rule reported first.
  const std::string over = at + "p";
  // 257 bytes in all, far below the path bound, so the component rule alone can refuse it.
  const std::string wide = "/" + std::string(kMaxPathComponentBytes + 1, 'p');
  // The closing slash is not counted in the component before it, and the empty component after it
  // is accepted.
  const std::string fits = "/" + std::string(kMaxPathComponentBytes, 'p') + "/";
  // Without its leading slash the text is one bare component of 256 bytes, which shows that the
  // rule does not depend on a slash being present.
  const std::string wide_device = wide.substr(1);
  // Each pair sits on the two sides of its bound: 1023 and 1024 bytes for a login password, 4096
  // and 4097 for a secret.
  const std::string pw_at(kMaxLoginPasswordBytes, 'w');
  const std::string pw = pw_at + "w";
  const std::string secret_at(kMaxSecretBytes, 's');
  const std::string secret = secret_at + "s";
  const Case cases[] = {
      {pathText("mount_dir", at), ""},
      {pathText("mount_dir", fits), ""},
      {pathText("mount_dir", over), "mount_dir must be at most 1024 bytes"},
      {pathText("mount_dir", wide), "mount_dir must have path components of at most 255 bytes"},
      {pathText("device", wide_device), "device must have path components of at most 255 bytes"},
      {loginPasswordText("password", pw_at), ""},
      {loginPasswordText("password", pw), "password must be at most 1023 bytes"},
      {secretText("admin_pass", secret_at), ""},
      {secretText("admin_pass", secret), "admin_pass must be at most 4096 bytes"},
  };
  for (const Case& c : cases) {
    Status st = checkTextBounds({c.field});
    if (c.want.empty()) {
      // Prints the field name and size in place of the value, which can run to thousands of bytes.
      EXPECT_TRUE(st) << c.field.what << " " << c.field.value.size();
    } else {
      // Fatal, since the two lines after it read the error, which exists only when the check has
      // failed.
      ASSERT_FALSE(st) << c.field.what << " " << c.field.value.size();
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_EQ(st.error().kind, ErrorKind::invalid);
    }
  }
}

}  // namespace
}  // namespace tarsen::fellwick
