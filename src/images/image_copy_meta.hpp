// The metadata line of an image copy task: the copy's target repository,
// remote task directory and image names, kept in the task's command text as
// "TARSEN_IMAGE_COPY_META=" followed by the unpadded URL-safe Base64 of the
// meta's compact JSON. The task view hides the line and shows the meta.
// Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "store/tasks.hpp"

namespace tarsen::images {

inline constexpr std::string_view kImageCopyMetaMarker = "TARSEN_IMAGE_COPY_META=";

struct imageCopyTaskMeta {
  int64_t target_repository_id = 0;
  std::string remote_task_dir;
  std::string source_image;
  std::string target_image;
};

// The meta line: the marker and the Base64 of {"target_repository_id",
// "remote_task_dir", "source_image", "target_image"} in that key order.
std::string encodeImageCopyTaskMeta(const imageCopyTaskMeta& meta);

// Reads the meta from the first marker anywhere in the task's command text;
// the value ends at the first carriage return, line feed, tab or blank.
// Errors: "copy task metadata is missing", the Base64 or JSON decoder's text,
// "copy task metadata is invalid" (target_repository_id 0 or a blank
// remote_task_dir); all of kind invalid, since a request that names such a
// task asks for what cannot be done.
Result<imageCopyTaskMeta> decodeImageCopyTaskMeta(const store::Task& task);

// The text without its meta lines: unchanged when it holds no marker;
// otherwise CR LF becomes LF, every line whose trimmed form begins with the
// marker is dropped, and the rest is joined with line feeds and trimmed.
std::string stripImageCopyTaskMeta(std::string_view text);

}  // namespace tarsen::images
