// Base64 in the three forms the system speaks: standard with padding,
// standard without padding, and URL-safe without padding. Decoding is strict
// like Go's encoding/base64: the padding must match the form, and carriage
// returns and line feeds are skipped. Errors read
// "illegal base64 data at input byte N". Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen::base64 {

enum class Form { std_padded, std_raw, url_raw };

std::string Encode(std::string_view bytes, Form form = Form::std_padded);
Result<std::string> Decode(std::string_view text, Form form = Form::std_padded);

inline std::string EncodeStd(std::string_view b) { return Encode(b, Form::std_padded); }
inline std::string EncodeRawStd(std::string_view b) { return Encode(b, Form::std_raw); }
inline std::string EncodeRawURL(std::string_view b) { return Encode(b, Form::url_raw); }
inline Result<std::string> DecodeStd(std::string_view t) { return Decode(t, Form::std_padded); }
inline Result<std::string> DecodeRawStd(std::string_view t) { return Decode(t, Form::std_raw); }
inline Result<std::string> DecodeRawURL(std::string_view t) { return Decode(t, Form::url_raw); }

}  // namespace tarsen::base64
