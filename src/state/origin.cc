/*
 * Decides which server this agent trusts by loading each possible marker as a Candidate, from this
 * program file, from the previous program file during a self-update hand-over, and from the copy
 * kept in the state file, and accepting only a well-formed marker with a valid signature. Without
 * a -server text, the first acceptable candidate in that order wins, else the default origin. With
 * one, the text is accepted only when same_origin matches an acceptable previous-program or
 * state-file marker, or the default. Each refused marker adds a note, and the final origin is cut
 * to kOriginTextMax bytes.
 */
#include "state/origin.h"

#include <initializer_list>

#include "base/build_config.h"

namespace tolvex {

namespace {

// A marker looked at as a possible origin.
struct Candidate {
  OriginSource source = OriginSource::kNone;
  MarkerStatus status = MarkerStatus::kNone;
  Marker marker;
  std::string raw;

  // An unsigned marker (kUnsigned) is refused just like one whose signature fails.
  bool acceptable() const {
    return status == MarkerStatus::kFound && marker.signature == MarkerSignature::kValid;
  }
};

Candidate load_candidate(OriginSource source, const OriginInputs& in) {
  Candidate c;
  c.source = source;
  switch (source) {
    case OriginSource::kThisProgram:
      // With an empty path, or outside a self-update child, the status stays kNone, so
      // note_refusal stays silent for that source.
      if (!in.program_path.empty()) {
        c.status = read_marker(std::string(in.program_path), in.marker_key, &c.marker, &c.raw);
      }
      break;
    case OriginSource::kPreviousProgram:
      if (in.self_update_child && !in.previous_program_path.empty()) {
        c.status = read_marker(std::string(in.previous_program_path), in.marker_key, &c.marker, &c.raw);
      }
      break;
    case OriginSource::kStateFile:
      if (!in.stored_marker.empty()) {
        c.status = parse_stored_marker(in.stored_marker, in.marker_key, &c.marker);
        // The raw copy is kept even when parsing refuses it, but from_candidate never passes a
        // state-file copy on.
        c.raw = std::string(in.stored_marker);
      }
      break;
    default:
      break;
  }
  return c;
}

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // end indexes the first byte to drop; stepping back over continuation bytes (10xxxxxx) lands on
  // the lead byte, so a sequence at bytes 4..6 with max 5 cuts to 4 bytes.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

// Adds the console note for a marker that was there but is not trusted.
void note_refusal(const Candidate& c, std::string& notes) {
  if (c.status == MarkerStatus::kNone || c.acceptable()) return;
  // Malformed takes precedence; a found marker is then either wrongly signed or unsigned. The
  // source name always uses its signature_valid=false wording.
  std::string_view reason = c.status == MarkerStatus::kMalformed ? "损坏"
                            : c.marker.signature == MarkerSignature::kInvalid
                                ? "签名验不过"
                                : "没有签名，发布版不认";
  notes.append("注意: ").append(origin_source_name(c.source, false)).append(reason);
  notes.append("，已忽略\n");
  // The cut runs after every note, so later notes may be partly or wholly lost.
  cut_utf8(notes, kOriginNotesMax);
}

ServerOrigin from_candidate(Candidate& c, std::string notes) {
  ServerOrigin out;
  out.origin = c.marker.server;
  out.source = c.source;
  // Only called for acceptable candidates, so the signature is known to be valid.
  out.signature_valid = true;
  // A state-file marker is already stored there, so only program markers produce a copy to save.
  if (c.source != OriginSource::kStateFile) out.marker_copy = std::move(c.raw);
  out.notes = std::move(notes);
  return out;
}

Result<ServerOrigin> decide_with_server_flag(const OriginInputs& in) {
  std::string notes;
  // This program's own marker is not consulted when -server is given.
  for (OriginSource source : {OriginSource::kPreviousProgram, OriginSource::kStateFile}) {
    Candidate c = load_candidate(source, in);
    note_refusal(c, notes);
    if (c.acceptable() && same_origin(in.server_flag, c.marker.server)) {
      ServerOrigin out = from_candidate(c, std::move(notes));
      // The accepted origin is the -server text as written, not the marker's server text.
      out.origin = std::string(in.server_flag);
      out.from_server_flag = true;
      return out;
    }
  }
  // An empty default fails to parse, so same_origin is false and the text is refused; the
  // collected notes are dropped with the error.
  if (!same_origin(in.server_flag, in.default_origin)) {
    return Error{std::string(kServerFlagRefused)};
  }
  ServerOrigin out;
  out.origin = std::string(in.default_origin);
  out.source = OriginSource::kDefault;
  out.from_server_flag = true;
  out.notes = std::move(notes);
  return out;
}

ServerOrigin decide_from_markers(const OriginInputs& in) {
  std::string notes;
  for (OriginSource source :
       {OriginSource::kThisProgram, OriginSource::kPreviousProgram, OriginSource::kStateFile}) {
    Candidate c = load_candidate(source, in);
    note_refusal(c, notes);
    if (!c.acceptable()) continue;
    ServerOrigin out = from_candidate(c, std::move(notes));
    // The assist code is taken only from this program's own marker, never from older copies.
    if (source == OriginSource::kThisProgram && in.want_assist_code) out.assist_code = c.marker.code;
    return out;
  }
  ServerOrigin out;
  // With no acceptable marker and no default, origin stays empty with source kNone.
  if (!in.default_origin.empty()) {
    out.origin = std::string(in.default_origin);
    out.source = OriginSource::kDefault;
  }
  out.notes = std::move(notes);
  return out;
}

}  // namespace

Result<ServerOrigin> decide_server_origin(const OriginInputs& in) {
  Result<ServerOrigin> result =
      in.server_flag.empty() ? Result<ServerOrigin>(decide_from_markers(in)) : decide_with_server_flag(in);
  // The cut also applies to an accepted -server text.
  if (result.ok()) cut_utf8(result->origin, kOriginTextMax);
  return result;
}

std::string_view origin_source_name(OriginSource source, bool signature_valid) {
  switch (source) {
    case OriginSource::kThisProgram:
      return signature_valid ? "程序末尾的内嵌标记（签名有效）" : "程序末尾的内嵌标记（没有签名）";
    case OriginSource::kPreviousProgram:
      return signature_valid ? "旧版本（-su-old）末尾的内嵌标记（签名有效）"
                             : "旧版本（-su-old）末尾的内嵌标记（没有签名）";
    case OriginSource::kStateFile:
      return signature_valid ? "状态文件里存的内嵌标记（签名有效）"
                             : "状态文件里存的内嵌标记（没有签名）";
    case OriginSource::kDefault:
      return "内置默认地址";
    case OriginSource::kNone:
      break;
  }
  // kNone, and any value not listed, falls through to this name.
  return "没有";
}

std::string_view origin_label(OriginSource source, bool signature_valid) {
  switch (source) {
    case OriginSource::kThisProgram:
      return signature_valid ? "（从内嵌标记读出，签名有效）" : "（从内嵌标记读出，没有签名）";
    case OriginSource::kPreviousProgram:
      return signature_valid ? "（从旧版本的内嵌标记读出，签名有效）"
                             : "（从旧版本的内嵌标记读出，没有签名）";
    case OriginSource::kStateFile:
      return signature_valid ? "（从上次保存的内嵌标记读出，签名有效）"
                             : "（从上次保存的内嵌标记读出，没有签名）";
    case OriginSource::kDefault:
      return "（内置默认地址）";
    case OriginSource::kNone:
      break;
  }
  return {};
}

// When the build sets no default server it fails to parse, so this returns false.
bool is_default_origin(std::string_view a) { return same_origin(a, build::kDefaultServer); }

}  // namespace tolvex
