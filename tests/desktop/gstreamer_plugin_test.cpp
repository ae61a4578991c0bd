// The GStreamer plug-in the program ships beside itself: "autovideoflip" is found on
// GST_PLUGIN_PATH and its "video-direction" reaches the flip inside it, as WebKitGTK's recorder
// sets it.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

// GStreamer started once for the suite, on the plug-in folder of this build and a registry of
// its own.
void init_gstreamer_once() {
  static const bool started = [] {
    const std::string registry =
        (std::filesystem::temp_directory_path() / ("vantrel-gst-registry-" + std::to_string(::getpid()) + ".bin"))
            .string();
    ::setenv("GST_REGISTRY", registry.c_str(), 1);
    ::setenv("GST_PLUGIN_PATH", VANTREL_GST_PLUGIN_DIR, 1);
    gst_init(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove(registry, ec);  // read at start only
    return true;
  }();
  (void)started;
}

struct Frame {
  int width = 0;
  int height = 0;
  std::string error;
};

// Three 64×32 test frames through autovideoflip with `direction`; the frame size the sink got.
Frame flipped(const char* direction) {
  Frame out;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=32 ! autovideoflip name=flip ! fakesink name=sink",
      &error);
  if (!pipeline) {
    out.error = error ? error->message : "no pipeline";
    if (error) g_error_free(error);
    return out;
  }
  GstElement* flip = gst_bin_get_by_name(GST_BIN(pipeline), "flip");
  gst_util_set_object_arg(G_OBJECT(flip), "video-direction", direction);
  gst_object_unref(flip);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!message) {
    out.error = "no end of stream within 10 s";
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    out.error = failure ? failure->message : "error";
    if (failure) g_error_free(failure);
  } else {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &out.width);
      gst_structure_get_int(s, "height", &out.height);
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(sink);
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

}  // namespace

TEST(BundledGstreamerPlugin, AutoVideoFlipIsFoundAndItsDirectionReachesTheFlip) {
  init_gstreamer_once();
  GstElementFactory* factory = gst_element_factory_find("autovideoflip");
  ASSERT_NE(factory, nullptr) << "no autovideoflip on " << VANTREL_GST_PLUGIN_DIR;
  gst_object_unref(factory);

  struct Case {
    const char* direction;
    int width;
    int height;
  };
  // "auto" follows the stream's orientation tag; the test source has none.
  for (const Case& c : {Case{"identity", 64, 32}, Case{"90r", 32, 64}, Case{"auto", 64, 32}}) {
    SCOPED_TRACE(c.direction);
    const Frame frame = flipped(c.direction);
    ASSERT_TRUE(frame.error.empty()) << frame.error;
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
  }
}
