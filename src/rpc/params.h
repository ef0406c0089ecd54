// Typed decoding of a request's "params" with the exact error texts the
// server knows:
//   "bad params: json: cannot unmarshal %s into Go value of type proto.%s"
//   "bad params: json: cannot unmarshal %s into Go struct field %s.%s of type %s"
//   "bad params: json: cannot unmarshal number %lld into Go struct field %s.%s of type uint64"
// The first error is written into the reply (code 400) and stops the
// decoder: every later field reads as absent, so a handler may decode all its
// fields and test failed() once.
//
// One decoder per request, on the handler's stack; it points into the parsed
// params and the reply, which must outlive it. Element decoders for arrays
// of records share their parent's error state. Request thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "rpc/request.h"

namespace tolvex {

// "bool", "number", "string", "array", "object" ("null" for null).
std::string_view json_kind_name(json_kind kind);

class ParamsDecoder {
 public:
  // Absent or null params give a decoder without fields; an object is
  // taken; any other kind fails with the "Go value" text.
  ParamsDecoder(const json_value* params, std::string_view type_name, Reply& reply);
  ParamsDecoder(const ParamsDecoder&) = delete;
  ParamsDecoder& operator=(const ParamsDecoder&) = delete;

  // The member when it has the expected kind (and, for a
  // number whose Go type is an integer type, is an integer); nullptr when
  // absent, null, or after an error. A wrong kind fails with the "Go struct
  // field" text naming go_type.
  const json_value* field(std::string_view name, json_kind kind, std::string_view go_type);

  // Typed shorthands over field(). string() sets the NUL flag when the text
  // held an escaped NUL.
  std::optional<std::string_view> string(std::string_view name);
  std::optional<int64_t> integer(std::string_view name, std::string_view go_type = "int");
  std::optional<bool> boolean(std::string_view name);
  // A negative integer fails with the "number %lld" text.
  std::optional<uint64_t> uint64(std::string_view name);

  // Element decoding for an array of records: field is the array's member
  // name, element_type the record's type (e.g. "InputEvent"). An object item
  // gives a decoder whose errors name "<element_type>.<field>.<member>"; a
  // null item a decoder without fields; any other kind fails with
  // "... Go struct field <type>.<field> of type proto.<element_type>".
  ParamsDecoder element(const json_value& item, std::string_view field, std::string_view element_type);

  bool failed() const { return root_->failed_; }
  bool had_nul() const { return root_->had_nul_; }
  // The params object (nullptr when there were no fields).
  const json_value* object() const { return object_; }

 private:
  ParamsDecoder(ParamsDecoder* root, const json_value* object, std::string struct_path);
  void fail(std::string message);
  const json_value* member(std::string_view name) const;

  ParamsDecoder* const root_;  // this, or the decoder that owns the error state
  Reply& reply_;
  const json_value* object_ = nullptr;
  std::string struct_path_;    // the type name, or "<element type>.<field>"
  bool failed_ = false;        // root only
  bool had_nul_ = false;       // root only
};

}  // namespace tolvex
