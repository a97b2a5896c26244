/*
 * Checks where the image service admin password comes from: the environment wins over the YAML
 * file, which wins over the built-in default.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "temp_dir.hpp"

namespace tarsen::config {
namespace {

using tarsen::testing::ScopedEnv;
using tarsen::testing::TempDir;

constexpr const char* kVar = "TARSEN_CLUSTERD_IMAGE_SERVICE_ADMIN_PASSWORD";

TEST(ImageServiceAdminPasswordSetting, DefaultFileAndEnvironmentInTurn) {
  ScopedEnv cleared(kVar, nullptr);
  TempDir dir;
  EXPECT_EQ(Load(dir.file("missing.yaml")).config.image_service_admin_password, "xQr7@vbnp");

  const std::string path = dir.write("config.yaml", "image_service_admin_password: 'from file'\n");
  LoadResult from_file = Load(path);
  ASSERT_TRUE(from_file.status) << from_file.status.error().text();
  EXPECT_EQ(from_file.config.image_service_admin_password, "from file");

  // Declared after cleared, so it is destroyed first and the overrides of this variable end in
  // reverse order.
  ScopedEnv env(kVar, "from-env");
  EXPECT_EQ(Load(path).config.image_service_admin_password, "from-env");
}

TEST(ImageServiceAdminPasswordSetting, BlankFileValueKeepsTheDefault) {
  ScopedEnv cleared(kVar, nullptr);
  TempDir dir;
  // A quoted empty string counts as not set, so it cannot blank out the default.
  const std::string path = dir.write("config.yaml", "image_service_admin_password: ''\n");
  EXPECT_EQ(Load(path).config.image_service_admin_password, "xQr7@vbnp");
}

}  // namespace
}  // namespace tarsen::config
