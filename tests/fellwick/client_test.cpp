/*
 * Checks the fellwick Client as a value: deriving a client for a cluster or with scripts gives a
 * new object and leaves the first untouched. Further tests cover how local and remote installer
 * directories are chosen from several candidates, with the path helpers tested on their own. The
 * JSON tests fix the key names, which empty fields are left out, and how strictly input is
 * decoded.
 */
#include "fellwick/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace json = boost::json;

TEST(ClientTest, NewAndForClusterLeaveStartupClientUnchanged) {
  Client start = New("/etc/fellwick", "default");
  EXPECT_EQ(start.installer_dir, "/opt/tarsen/installer");
  Client per = start.ForCluster("c2", MaintenanceNode{.host = "10.0.0.2"});
  EXPECT_EQ(per.cluster_name, "c2");
  ASSERT_TRUE(per.maintenance.has_value());
  EXPECT_EQ(per.maintenance->host, "10.0.0.2");
  EXPECT_EQ(start.cluster_name, "default");
  EXPECT_FALSE(start.maintenance.has_value());

  Client scripted = start.WithScripts({{"k", "v"}});
  ASSERT_TRUE(scripted.scripts.has_value());
  EXPECT_FALSE(start.scripts.has_value());
  // An empty set of scripts resets the optional to no value instead of storing an empty container.
  EXPECT_FALSE(scripted.WithScripts({}).scripts.has_value());
}

TEST(ClientTest, RemoteDirectories) {
  struct Case {
    std::string node_dir;    // maintenance installer_dir
    std::string client_dir;  // client installer_dir
    std::string fellwick;    // maintenance fellwick_dir
    std::string want_installer;
    std::string want_fellwick;
  };
  // The node's installer_dir wins unless it is blank, then the client's, then the built-in path.
  // The fellwick directory is the chosen one plus /fellwick, unless the node names its own, as
  // /etc/fw does.
  const Case cases[] = {
      {" /srv/inst ", "/x", "", " /srv/inst ", " /srv/inst /fellwick"},  // untrimmed as stored
      {"  ", "/client/inst", "", "/client/inst", "/client/inst/fellwick"},
      {"", "", "", "/opt/tarsen/installer", "/opt/tarsen/installer/fellwick"},
      {"/opt/i/", "", "", "/opt/i/", "/opt/i/fellwick"},  // no doubled slash
      {"/opt/i", "", "/etc/fw", "/opt/i", "/etc/fw"},
  };
  for (const auto& c : cases) {
    Client cl = New("/etc/fellwick", "c");
    cl.installer_dir = c.client_dir;
    cl.maintenance =
        MaintenanceNode{.host = "h", .installer_dir = c.node_dir, .fellwick_dir = c.fellwick};
    EXPECT_EQ(cl.remoteInstallerDir(), c.want_installer) << c.node_dir;
    EXPECT_EQ(cl.remoteFellwickDir(), c.want_fellwick) << c.node_dir;
  }
  // Without a maintenance node and with an empty installer_dir, the built-in path is still the
  // last resort.
  Client none = New("", "c");
  none.installer_dir = "";
  EXPECT_EQ(none.remoteInstallerDir(), "/opt/tarsen/installer");
}

TEST(ClientTest, LocalInstallerDir) {
  testing::TempDir tmp;
  const auto old_cwd = std::filesystem::current_path();
  // The relative result "installer" depends on the working directory, so the test starts in a
  // temporary one that has no installer/fellwick yet.
  std::filesystem::current_path(tmp.path());
  auto local = [](std::string dir) { return New(dir, "c").localInstallerDir(); };
  EXPECT_EQ(local(""), "installer");
  EXPECT_EQ(local("  "), "installer");
  EXPECT_EQ(local("/srv/pkg/installer/fellwick/"), "/srv/pkg/installer");
  EXPECT_EQ(local("/srv/tools"), "/srv/tools");
  EXPECT_EQ(local("/etc//fellwick"), "/etc");  // no installer/fellwick here
  // Once this directory exists, /etc/fellwick gives the relative "installer" rather than its own
  // parent /etc.
  std::filesystem::create_directories(tmp.path() + "/installer/fellwick");
  EXPECT_EQ(local("/etc/fellwick"), "installer");
  std::filesystem::current_path(old_cwd);
}

TEST(ClientTest, Paths) {
  EXPECT_EQ(pathClean("/a//b/./c/../d/"), "/a/b/d");
  // The a/.. pair cancels out, but a leading .. has nothing before it to remove and stays. At the
  // root, .. is dropped instead.
  EXPECT_EQ(pathClean("../a/.."), "..");
  EXPECT_EQ(pathClean("/.."), "/");
  EXPECT_EQ(pathClean(""), ".");
  EXPECT_EQ(pathJoin("/opt/x/", "fellwick"), "/opt/x/fellwick");
  EXPECT_EQ(pathDir("/opt/tarsen/installer"), "/opt/tarsen");
  EXPECT_EQ(pathDir("installer"), ".");
  EXPECT_EQ(pathBase("/a/b/"), "b");
}

TEST(ClientJSONTest, MaintenanceRoundTripAndOmittedKeys) {
  MaintenanceNode m{.host = "10.0.0.2",
                    .ssh = {.user = "ops", .port = 22, .password = "p", .sudo = true},
                    .access_mode = "online",
                    .installer_dir = "/opt/i"};
  json::value v = toJSON(m);
  const json::object& o = v.as_object();
  // Empty strings are left out of the output rather than written as "".
  EXPECT_FALSE(o.contains("resource_url"));
  EXPECT_FALSE(o.contains("fellwick_dir"));
  EXPECT_EQ(o.at("installer_dir").as_string(), "/opt/i");
  const json::object& ssh = o.at("ssh").as_object();
  EXPECT_EQ(ssh.at("ssh_user").as_string(), "ops");
  EXPECT_EQ(ssh.at("ssh_port").as_int64(), 22);
  EXPECT_FALSE(ssh.contains("sudo_password"));
  EXPECT_FALSE(ssh.contains("private_key_path"));

  MaintenanceNode back;
  ASSERT_TRUE(fromJSON(v, back).has_value());
  EXPECT_EQ(back.host, m.host);
  EXPECT_EQ(back.ssh.password, "p");
  EXPECT_TRUE(back.ssh.sudo);
  EXPECT_EQ(back.installer_dir, "/opt/i");
}

TEST(ClientJSONTest, DecodingRules) {
  ClusterOptions c;
  c.ntp_server = "kept";
  // Keys match without regard to case, as Masters and SSH_PORT show. A null field keeps the value
  // already in the target, so ntp_server stays "kept", while a null list element becomes an empty
  // string. Unknown keys are skipped.
  json::value v = json::parse(
      R"({"Masters":["10.0.0.1",null],"max_pods":110,"ntp_server":null,"unknown":1,
          "ssh":{"ssh_user":"ops","SSH_PORT":2222}})");
  ASSERT_TRUE(fromJSON(v, c).has_value());
  EXPECT_THAT(c.masters, ::testing::ElementsAre("10.0.0.1", ""));
  EXPECT_EQ(c.max_pods, 110);
  EXPECT_EQ(c.ntp_server, "kept");
  EXPECT_EQ(c.ssh.port, 2222);

  NodeOptions n;
  // A string is not converted to a number, even when it holds digits. The message starts with the
  // enclosing key, ssh, so nested errors can be located.
  Status bad = fromJSON(json::parse(R"({"ssh":{"ssh_port":"22"}})"), n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "ssh: cannot unmarshal string into field ssh_port of type int64");
  ComponentOptions comp;
  // A fraction is refused for an integer field rather than rounded.
  bad = fromJSON(json::parse(R"({"server_port":1.5})"), comp);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid);
  bad = fromJSON(json::parse(R"([1])"), comp);
  EXPECT_FALSE(bad.has_value());
}

TEST(ClientJSONTest, ComponentKeys) {
  // The db_ fields use different JSON names: db_conn is written as db_influx_conn and must be read
  // back from it.
  ComponentOptions comp{.name = "monitor", .db_conn = "h:8086", .db_token = "t", .minio_size = 5};
  json::object o = toJSON(comp).as_object();
  EXPECT_EQ(o.at("db_influx_conn").as_string(), "h:8086");
  EXPECT_EQ(o.at("db_influx_token").as_string(), "t");
  EXPECT_EQ(o.at("minio_size").as_int64(), 5);
  EXPECT_EQ(o.at("install_db").as_bool(), false);
  // Unlike the empty strings of a maintenance node, false is written out here. The exact count
  // makes an added or dropped key fail the test.
  EXPECT_EQ(o.size(), 15u);
  ComponentOptions back;
  ASSERT_TRUE(fromJSON(o, back).has_value());
  EXPECT_EQ(back.db_conn, "h:8086");
}

}  // namespace
}  // namespace tarsen::fellwick
