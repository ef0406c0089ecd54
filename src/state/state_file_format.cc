// The bytes of agent.json: acceptance rules when reading, the fixed layout
// when writing, and the text rules other parts share.
#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "base/utf8.h"
#include "sys/paths.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// A key outside 16 to 200 bytes is dropped on read, and with it every member that depends on it
// (key_user, kept, mode, temp_mode, key_revoked_since).
inline constexpr size_t kKeyMin = 16;
inline constexpr size_t kKeyMax = 200;
// kTechnicianNameMax limits the raw bytes, while kTechnicianDisplayArea limits the text that
// render_remote_text produces. A name within 128 bytes is still refused when its rendered form
// reaches 512 bytes.
inline constexpr size_t kTechnicianNameMax = 128;
inline constexpr size_t kTechnicianDisplayArea = 512;
inline constexpr size_t kServiceNameMax = 80;
// 5564 is the Base64 length of 4172 bytes: 4172 / 3 rounds up to 1391 groups, at 4 characters
// each. An oversize tag is therefore refused before it is decoded.
inline constexpr size_t kTagTextMax = 5564;
inline constexpr size_t kTagBytesMin = 77;
inline constexpr size_t kTagBytesMax = 4172;
// A secret shorter than this makes the whole file unusable, unlike the optional members, which are
// simply dropped.
inline constexpr size_t kSecretMin = 32;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Exactly nine ASCII digits. "123456789" passes, while "12345678" or "12345678a" fail, and
// parse_state then rejects the file.
bool is_device_number(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A string member that carried no escaped NUL.
std::optional<std::string_view> clean_string(const json_value& root, std::string_view key) {
  const json_value* v = json_get(root, key);
  // A missing member, a non-string member and a NUL-carrying member all give nullopt, so callers
  // treat them the same as absent.
  if (v == nullptr || !v->is_string() || v->had_nul()) return std::nullopt;
  return v->text();
}

bool is_true(const json_value& root, std::string_view key) {
  const json_value* v = json_get(root, key);
  // Absent members read as false, so write_settings only needs to emit the members that are true.
  return v != nullptr && v->bool_value();
}

// Members that only mean something together with a valid stored key.
void read_key_members(const json_value& root, StateRecord& r) {
  const json_value* key = json_get(root, "key");
  // Without a valid key, no dependent member is read and each keeps the value the record already
  // had.
  if (key == nullptr || !key->is_string() || !is_valid_stored_key(key->text())) return;
  r.key.assign(std::string(key->text()));
  const json_value* user = json_get(root, "key_user");
  // An invalid key_user is dropped on its own; the key is still kept.
  if (user != nullptr && user->is_string() && is_valid_technician_name(user->text())) {
    r.key_user = std::string(user->text());
  }
  r.kept = is_true(root, "kept");
  // kept decides which member is read. With kept true only "mode" is consulted, otherwise only
  // "temp_mode". So {"kept":true,"temp_mode":"full"} yields neither mode.
  auto mode = clean_string(root, r.kept ? "mode" : "temp_mode");
  if (mode && is_permission_mode(*mode)) (r.kept ? r.mode : r.temp_mode) = std::string(*mode);
  const json_value* revoked = json_get(root, "key_revoked_since");
  // Only a positive integer counts; 0, negative numbers and non-integers leave key_revoked_since
  // untouched.
  if (revoked != nullptr && revoked->is_integer() && revoked->int_value() > 0) {
    r.key_revoked_since = revoked->int_value();
  }
}

void read_settings(const json_value& root, StateRecord& r) {
  r.no_tray = is_true(root, "no_tray");
  r.no_local_web = is_true(root, "no_local_web");
  r.autostart_off = is_true(root, "autostart_off");
  const json_value* allow = json_get(root, "allow_pause");
  // Stored inverted: only an explicit false sets pause_not_allowed. A missing or non-bool member
  // therefore means pausing is allowed, and write_settings writes the member back only as false.
  r.pause_not_allowed = allow != nullptr && allow->is_bool() && !allow->bool_value();
  r.paused = is_true(root, "paused");
  r.track_rdp = is_true(root, "track_rdp");
}

void read_other_members(const json_value& root, StateRecord& r) {
  // The name is repaired rather than refused: clean_display_name trims it, drops control and
  // direction characters, and cuts it to kDisplayNameMax characters.
  if (auto name = clean_string(root, "name")) r.name = clean_display_name(*name);
  auto service = clean_string(root, "moved_to_service");
  if (service && is_valid_service_name(*service)) r.moved_to_service = std::string(*service);
  // Bad hashes are skipped one by one. add() also ignores duplicates and, once full, evicts the
  // oldest entry.
  if (const json_value* list = json_get(root, "failed_updates"); list && list->is_array()) {
    for (const json_value& item : list->items()) {
      if (item.is_string() && is_failed_update_hash(item.text())) r.failed_updates.add(item.text());
    }
  }
  const json_value* tag = json_get(root, "tag");
  // The text length is checked before decoding, and the decoded bytes must then lie within 77 to
  // 4172. An undecodable or out-of-range tag leaves r.tag empty.
  if (tag != nullptr && tag->is_string() && tag->text().size() <= kTagTextMax) {
    std::optional<std::string> raw = base64_decode(tag->text());
    if (raw && raw->size() >= kTagBytesMin && raw->size() <= kTagBytesMax) r.tag = std::move(*raw);
  }
}

// Each member begins with ",\n  ", so some member must already have been written. serialize_state
// meets this by always writing "id" first.
void write_member(strbuf& out, const char* key, std::string_view value) {
  out.append(",\n  \"");
  out.append(key);
  out.append("\": ");
  json_write_string(out, value);
}

void write_key_members(strbuf& out, const StateRecord& r) {
  // With no key, no dependent member is written, mirroring read_key_members. A key_user without a
  // key is therefore lost on disk.
  if (r.key.empty()) return;
  write_member(out, "key", r.key.str());
  if (!r.key_user.empty()) write_member(out, "key_user", r.key_user);
  // Only the mode matching kept is written, and an invalid mode string is left out.
  if (r.kept) {
    out.append(",\n  \"kept\": true");
    if (is_permission_mode(r.mode)) write_member(out, "mode", r.mode);
  } else if (is_permission_mode(r.temp_mode)) {
    write_member(out, "temp_mode", r.temp_mode);
  }
  if (r.key_revoked_since > 0)
    out.appendf(",\n  \"key_revoked_since\": %lld", (long long)r.key_revoked_since);
}

void write_settings(strbuf& out, const StateRecord& r) {
  if (r.no_tray) out.append(",\n  \"no_tray\": true");
  if (r.no_local_web) out.append(",\n  \"no_local_web\": true");
  if (r.autostart_off) out.append(",\n  \"autostart_off\": true");
  if (r.pause_not_allowed) out.append(",\n  \"allow_pause\": false");
  if (r.paused) out.append(",\n  \"paused\": true");
  if (r.track_rdp) out.append(",\n  \"track_rdp\": true");
}

void write_failed_updates(strbuf& out, const FailedUpdates& list) {
  bool first = true;
  for (const std::string& hash : list.hashes()) {
    if (!is_failed_update_hash(hash)) continue;
    // The array header is written just before the first valid hash. An empty list, or one holding
    // only invalid hashes, writes no failed_updates member at all.
    out.append(first ? ",\n  \"failed_updates\": [\n    " : ",\n    ");
    json_write_string(out, hash);
    first = false;
  }
  if (!first) out.append("\n  ]");
}

}  // namespace

// Keeps the most recent kFailedUpdatesMax distinct hashes in insertion order. When full, the front
// (oldest) entry is popped before appending.
void FailedUpdates::add(std::string_view hash) {
  if (contains(hash)) return;
  if (hashes_.size() >= kFailedUpdatesMax) hashes_.pop_front();
  hashes_.emplace_back(hash);
}

bool FailedUpdates::contains(std::string_view hash) const {
  return std::find(hashes_.begin(), hashes_.end(), hash) != hashes_.end();
}

bool is_permission_mode(std::string_view mode) {
  return mode == "full" || mode == "confirm" || mode == "readonly";
}

// Letters, digits and - . _ ~ only, checked after the length bound.
bool is_valid_stored_key(std::string_view key) {
  if (key.size() < kKeyMin || key.size() > kKeyMax) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Refuses names that are empty, longer than 128 bytes, contain any C0 control or DEL, are invalid
// UTF-8, or contain a literal U+FFFD. The strictly rendered form must then stay under 512 bytes.
bool is_valid_technician_name(std::string_view name) {
  if (name.empty() || name.size() > kTechnicianNameMax) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (!utf8_valid(name)) return false;
  if (name.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  std::string shown;
  render_remote_text(shown, name, RenderMode::kStrict, false);
  return shown.size() < kTechnicianDisplayArea;
}

bool is_valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > kServiceNameMax) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// Exactly 64 lowercase hex digits; uppercase hex fails, so such entries are dropped on read and
// skipped on write.
bool is_failed_update_hash(std::string_view hash) {
  return hash.size() == 64 && is_lower_hex(hash);
}

// Fails only on text that is not a JSON object, or on a bad id or secret. Every other member is
// checked on its own and silently dropped when bad, so a partly damaged file still yields a
// record.
std::optional<StateRecord> parse_state(std::string_view text) {
  // The secret and the stored key sit in the document's storage.
  Result<json_document> doc = json_parse(text, json_storage::secret);
  if (!doc.ok() || !doc->root().is_object()) return std::nullopt;
  const json_value& root = doc->root();
  const json_value* id = json_get(root, "id");
  const json_value* secret = json_get(root, "secret");
  if (id == nullptr || !id->is_string() || !is_device_number(id->text())) return std::nullopt;
  // The secret is checked for length only, not for its characters.
  if (secret == nullptr || !secret->is_string() || secret->text().size() < kSecretMin) {
    return std::nullopt;
  }
  StateRecord r;
  r.id = std::string(id->text());
  r.secret.assign(std::string(secret->text()));
  read_key_members(root, r);
  read_settings(root, r);
  read_other_members(root, r);
  return r;
}

// Members are written in a fixed order: id, secret, key members, settings, name, moved_to_service,
// failed_updates, tag. Each optional member is omitted when empty or invalid, under the same rules
// parse_state applies on reading.
strbuf serialize_state(const StateRecord& r) {
  // The buffer is marked secret because it will hold the secret and the key.
  strbuf out(strbuf::kSecret);
  out.append("{\n  \"id\": ");
  json_write_string(out, r.id);
  write_member(out, "secret", r.secret.str());
  write_key_members(out, r);
  write_settings(out, r);
  if (!r.name.empty()) write_member(out, "name", r.name);
  if (is_valid_service_name(r.moved_to_service)) {
    write_member(out, "moved_to_service", r.moved_to_service);
  }
  write_failed_updates(out, r.failed_updates);
  if (!r.tag.empty()) write_member(out, "tag", base64_encode(r.tag));
  out.append("\n}");
  return out;
}

}  // namespace tolvex
