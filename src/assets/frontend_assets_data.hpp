#pragma once
// Declarations of the data that vantrel_embed_assets generates from the page build.

#include <cstddef>

#include "assets/frontend_assets.hpp"

namespace vantrel::assets::detail {

extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const char kScriptHashSource[];

}  // namespace vantrel::assets::detail
