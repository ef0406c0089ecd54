// Read access to parsed values and the member getters.
#include <cstring>

#include "json/json.h"

namespace tolvex {

std::string_view json_value::text() const {
  if (kind_ != json_kind::string) return {};
  return std::string_view(u_.text, size_);
}

std::span<const json_value> json_value::items() const {
  // An empty array answers an empty span without reading u_.items.
  if (kind_ != json_kind::array || size_ == 0) return {};
  return {u_.items, size_};
}

std::span<const json_member> json_value::members() const {
  if (kind_ != json_kind::object || size_ == 0) return {};
  return {u_.members, size_};
}

const json_value* json_get(const json_value* value, std::string_view key) {
  // A null value, or one that is not an object, has no members, so the lookup answers nullptr.
  if (value == nullptr) return nullptr;
  auto members = value->members();
  // Walking backwards makes a later duplicate override an earlier one.
  for (size_t i = members.size(); i-- > 0;) {
    if (members[i].key == key) return &members[i].value;
  }
  return nullptr;
}

std::string_view json_get_string(const json_value* value, std::string_view key,
                                 std::string_view fallback) {
  const json_value* member = json_get(value, key);
  // A member of another type answers the fallback, the same as an absent one.
  return member != nullptr && member->is_string() ? member->text() : fallback;
}

int64_t json_get_int(const json_value* value, std::string_view key, int64_t fallback) {
  const json_value* member = json_get(value, key);
  return member != nullptr && member->is_integer() ? member->int_value() : fallback;
}

bool json_get_bool(const json_value* value, std::string_view key, bool fallback) {
  const json_value* member = json_get(value, key);
  return member != nullptr && member->is_bool() ? member->bool_value() : fallback;
}

std::optional<uint64_t> json_get_uint(const json_value* value, std::string_view key) {
  const json_value* member = json_get(value, key);
  // A negative integer answers nullopt instead of wrapping; -1 would otherwise cast to 2^64 - 1.
  if (member == nullptr || !member->is_integer() || member->negative()) return std::nullopt;
  return static_cast<uint64_t>(member->int_value());
}

std::optional<std::string_view> json_source_text(const json_value& value, std::string_view text) {
  uint64_t offset = value.source_offset();
  uint64_t length = value.source_length();
  // The check is written as length > size - offset so that offset + length cannot overflow. An
  // offset equal to the size with length 0 yields an empty view.
  if (offset > text.size() || length > text.size() - offset) return std::nullopt;
  return text.substr(offset, length);
}

}  // namespace tolvex
