// A GStreamer plug-in that provides the "autovideoflip" element on GStreamer releases that do
// not have it (Debian 12 ships 1.22). WebKitGTK's MediaRecorder builds its pipeline with an
// "autovideoflip" whose "video-direction" it sets to "auto"; without the element the recorder's
// source stops and no recording ever reaches the page.
//
// The element is a bin around the stock "videoflip": its "video-direction" property goes to the
// inner element, whose "auto" follows the stream's orientation tag. A GStreamer that has an
// "autovideoflip" of its own keeps it (this plug-in then registers nothing).

#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

constexpr const char* kElementName = "autovideoflip";

enum { kPropVideoDirection = 1 };

struct VantrelAutoVideoFlip {
  GstBin parent;
  GstElement* flip;  // owned by the bin
};

struct VantrelAutoVideoFlipClass {
  GstBinClass parent_class;
};

GType vantrel_auto_video_flip_get_type();

VantrelAutoVideoFlip* as_flip(GObject* object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, vantrel_auto_video_flip_get_type(), VantrelAutoVideoFlip);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
  VantrelAutoVideoFlip* self = as_flip(object);
  if (id == kPropVideoDirection && self->flip)
    g_object_set_property(G_OBJECT(self->flip), "video-direction", value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
  VantrelAutoVideoFlip* self = as_flip(object);
  if (id == kPropVideoDirection && self->flip)
    g_object_get_property(G_OBJECT(self->flip), "video-direction", value);
  else if (id == kPropVideoDirection)
    g_value_set_enum(value, GST_VIDEO_ORIENTATION_IDENTITY);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));

void class_init(gpointer klass, gpointer) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  g_object_class_install_property(
      object_class, kPropVideoDirection,
      g_param_spec_enum("video-direction", "Video direction", "Video direction: rotation and flipping",
                        GST_TYPE_VIDEO_ORIENTATION_METHOD, GST_VIDEO_ORIENTATION_IDENTITY,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Automatic video flip", "Filter/Effect/Video",
                                        "Rotates and flips video as its orientation tag says (videoflip)",
                                        "Vantrel");
}

void instance_init(GTypeInstance* instance, gpointer) {
  VantrelAutoVideoFlip* self = reinterpret_cast<VantrelAutoVideoFlip*>(instance);
  GstBin* bin = GST_BIN(instance);
  self->flip = gst_element_factory_make("videoflip", nullptr);
  if (!self->flip) return;
  gst_bin_add(bin, self->flip);
  GstPad* sink = gst_element_get_static_pad(self->flip, "sink");
  GstPad* src = gst_element_get_static_pad(self->flip, "src");
  gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new_from_template(
                                            "sink", sink, gst_static_pad_template_get(&sink_template)));
  gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new_from_template(
                                            "src", src, gst_static_pad_template_get(&src_template)));
  gst_object_unref(sink);
  gst_object_unref(src);
}

GType vantrel_auto_video_flip_get_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info{};
    info.class_size = sizeof(VantrelAutoVideoFlipClass);
    info.class_init = class_init;
    info.instance_size = sizeof(VantrelAutoVideoFlip);
    info.instance_init = instance_init;
    GType registered = g_type_register_static(GST_TYPE_BIN, "VantrelAutoVideoFlip", &info, GTypeFlags(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

gboolean plugin_init(GstPlugin* plugin) {
  if (GstPluginFeature* existing = gst_registry_lookup_feature(gst_registry_get(), kElementName)) {
    GstPlugin* owner = gst_plugin_feature_get_plugin(existing);
    const bool ours = owner == plugin;
    if (owner) gst_object_unref(owner);
    gst_object_unref(existing);
    if (!ours) return TRUE;  // this GStreamer has the element itself
  }
  return gst_element_register(plugin, kElementName, GST_RANK_NONE, vantrel_auto_video_flip_get_type());
}

}  // namespace

#define PACKAGE "vantrel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vantrelflip,
                  "autovideoflip for GStreamer releases without it", plugin_init, "1.0", "LGPL", "vantrel",
                  "https://vantrel.com")
