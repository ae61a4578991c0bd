// When the web views draw with OpenGL: only with a GPU that OpenGL can use and no request for
// software rendering, unless VANTREL_HARDWARE_ACCELERATION says otherwise.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/gtk/compositing.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::framework::gtk {
namespace {

TEST(Compositing, OpenGlOnlyWithAGpuUnlessTheSettingDecides) {
  struct Case {
    const char* name;
    CompositingInputs in;
    bool opengl;
  } cases[] = {
      {"a GPU", {nullptr, nullptr, true}, true},
      {"no GPU", {nullptr, nullptr, false}, false},
      {"a GPU, software rendering asked for", {nullptr, "1", true}, false},
      {"a GPU, software rendering asked for as \"True\"", {nullptr, "True", true}, false},
      {"a GPU, software rendering turned off", {nullptr, "0", true}, true},
      {"a GPU, software rendering empty", {nullptr, "", true}, true},
      {"no GPU, the setting on", {"1", nullptr, false}, true},
      {"software rendering, the setting on", {"1", "1", true}, true},
      {"a GPU, the setting off", {"0", nullptr, true}, false},
      {"a GPU, the setting neither 0 nor 1", {"yes", nullptr, true}, true},
      {"no GPU, the setting empty", {"", nullptr, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(use_hardware_acceleration(c.in), c.opengl) << c.name;
}

TEST(Compositing, AGpuIsARenderNodeNotACardNode) {
  test_support::TempFolder dir;
  const auto dri = dir.path() / "dri";
  EXPECT_FALSE(gpu_render_node_present(dri)) << "no folder";
  std::filesystem::create_directories(dri / "by-path");
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(gpu_render_node_present(dri)) << "a display controller only";
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(gpu_render_node_present(dri));
}

}  // namespace
}  // namespace vantrel::framework::gtk
