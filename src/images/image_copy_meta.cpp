/*
 * Packs what a copy must remember into one line of the task's text and reads it back. Encoding
 * turns the fields into JSON and then Base64 behind the marker; decoding finds the marker, cuts
 * out the value, undoes both steps and then checks the fields. Stripping works on the plain text
 * alone and decodes nothing. Encoder and decoder have to agree on the JSON keys and the Base64
 * form.
 */
#include "images/image_copy_meta.hpp"

#include <vector>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "store/tasks.hpp"

namespace tarsen::images {

std::string encodeImageCopyTaskMeta(const imageCopyTaskMeta& meta) {
  json::object o;
  o["target_repository_id"] = meta.target_repository_id;
  o["remote_task_dir"] = meta.remote_task_dir;
  o["source_image"] = meta.source_image;
  o["target_image"] = meta.target_image;
  // The URL-safe alphabet has no white space, so the value stays on one line and decodeMeta may
  // stop at the first blank.
  return std::string(kImageCopyMetaMarker) + base64::EncodeRawURL(json::Write(o));
}

namespace {

Result<imageCopyTaskMeta> decodeMeta(const store::Task& task) {
  std::string_view text = task.command_redacted;
  size_t at = text.find(kImageCopyMetaMarker);
  if (at == std::string_view::npos) return Err("copy task metadata is missing");
  std::string_view value = text.substr(at + kImageCopyMetaMarker.size());
  value = TrimASCIISpace(value.substr(0, value.find_first_of("\r\n\t ")));
  TRY_ASSIGN(std::string raw, base64::DecodeRawURL(value));
  auto parsed = json::DecodeFirst(raw);
  if (!parsed) {
    // Both wordings of a document that ends too early are reported as one message.
    const std::string& m = parsed.error().message;
    if (m == "EOF" || m == "unexpected EOF") return Err("unexpected end of JSON input");
    return Err(parsed.error());
  }
  imageCopyTaskMeta meta;
  json::FieldReader f(*parsed, "imageCopyTaskMeta");
  f.Int("target_repository_id", meta.target_repository_id)
      .String("remote_task_dir", meta.remote_task_dir)
      .String("source_image", meta.source_image)
      .String("target_image", meta.target_image);
  if (!f.ok()) return Err(f.status().error());
  // The two image names may be empty; only the repository id and the directory are required.
  if (meta.target_repository_id == 0 || TrimASCIISpace(meta.remote_task_dir).empty()) {
    return Err("copy task metadata is invalid");
  }
  return meta;
}

}  // namespace

Result<imageCopyTaskMeta> decodeImageCopyTaskMeta(const store::Task& task) {
  Result<imageCopyTaskMeta> meta = decodeMeta(task);
  // Set once here, so that every early return of decodeMeta gets the same kind while its message
  // stays.
  if (!meta) meta.error().kind = ErrorKind::invalid;
  return meta;
}

std::string stripImageCopyTaskMeta(std::string_view text) {
  if (text.find(kImageCopyMetaMarker) == std::string_view::npos) return std::string(text);
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  std::string out;
  std::string_view rest = unified;
  bool first = true;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!TrimASCIISpace(line).starts_with(kImageCopyMetaMarker)) {
      // The break goes before a kept line, so a dropped one leaves no gap: "a", meta line, "b"
      // gives "a\nb".
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(TrimASCIISpace(out));
}

}  // namespace tarsen::images
