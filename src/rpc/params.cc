/*
 * Decodes a request's params object field by field, checking each value's JSON kind against the Go
 * type the server expects and writing the server's error text into the reply at the first
 * mismatch. A root decoder is built over the params; element() makes child decoders for records
 * inside arrays that point back at the root, so failed_ and had_nul_ live only there and a failure
 * anywhere stops every decoder sharing that root. After a failure member() returns nothing, so
 * later fields read as absent and no second error overwrites the first.
 */
#include "rpc/params.h"

#include "json/strbuf.h"

namespace tolvex {

namespace {

constexpr int kBadParams = 400;

// Go types whose values must be whole numbers.
bool integer_type(std::string_view go_type) {
  // Any Go type name starting with int or uint, such as int64 or uint32, needs a whole number;
  // float64 does not.
  return go_type.starts_with("int") || go_type.starts_with("uint");
}

}  // namespace

std::string_view json_kind_name(json_kind kind) {
  switch (kind) {
    case json_kind::boolean: return "bool";
    case json_kind::number: return "number";
    case json_kind::string: return "string";
    case json_kind::array: return "array";
    case json_kind::object: return "object";
    // null leaves the switch for the shared return below, which also covers any value outside the
    // listed kinds.
    case json_kind::null: break;
  }
  return "null";
}

ParamsDecoder::ParamsDecoder(const json_value* params, std::string_view type_name, Reply& reply)
    : root_(this), reply_(reply), struct_path_(type_name) {
  // Absent or null params leave object_ null, giving a decoder without fields.
  if (params == nullptr || params->is_null()) return;
  if (params->is_object()) {
    object_ = params;
    return;
  }
  strbuf text;
  text.appendf("bad params: json: cannot unmarshal %.*s into Go value of type proto.%.*s",
               int(json_kind_name(params->kind()).size()), json_kind_name(params->kind()).data(),
               int(type_name.size()), type_name.data());
  // Params given as an array with type_name ExecParams read "cannot unmarshal array into Go value
  // of type proto.ExecParams".
  fail(text.detach());
}

ParamsDecoder::ParamsDecoder(ParamsDecoder* root, const json_value* object, std::string struct_path)
    : root_(root), reply_(root->reply_), object_(object), struct_path_(std::move(struct_path)) {}

void ParamsDecoder::fail(std::string message) {
  root_->failed_ = true;
  // The error goes to the shared reply, so a child's failure is reported in the request's answer
  // just like the root's.
  reply_.set_error(kBadParams, std::move(message));
}

const json_value* ParamsDecoder::member(std::string_view name) const {
  if (failed()) return nullptr;
  const json_value* value = json_get(object_, name);
  // A member whose value is JSON null counts as absent, the same as an omitted field.
  return value == nullptr || value->is_null() ? nullptr : value;
}

const json_value* ParamsDecoder::field(std::string_view name, json_kind kind, std::string_view go_type) {
  const json_value* value = member(name);
  if (value == nullptr) return nullptr;
  // whole is false only when an integer Go type meets a non-integral number: 1.5 for "int" fails
  // and is reported as a number, while 1.5 for "float64" passes.
  const bool whole = kind != json_kind::number || !integer_type(go_type) || value->is_integer();
  if (value->kind() == kind && whole) {
    // had_nul_ is recorded on the root so the handler can test it once for all fields, elements
    // included.
    if (value->had_nul()) root_->had_nul_ = true;
    return value;
  }
  const std::string_view got = json_kind_name(value->kind());
  strbuf text;
  text.appendf("bad params: json: cannot unmarshal %.*s into Go struct field %s.%.*s of type %.*s", int(got.size()),
               got.data(), struct_path_.c_str(), int(name.size()), name.data(), int(go_type.size()), go_type.data());
  fail(text.detach());
  return nullptr;
}

std::optional<std::string_view> ParamsDecoder::string(std::string_view name) {
  const json_value* value = field(name, json_kind::string, "string");
  if (value == nullptr) return std::nullopt;
  return value->text();
}

std::optional<int64_t> ParamsDecoder::integer(std::string_view name, std::string_view go_type) {
  const json_value* value = field(name, json_kind::number, go_type);
  if (value == nullptr) return std::nullopt;
  return value->int_value();
}

std::optional<bool> ParamsDecoder::boolean(std::string_view name) {
  const json_value* value = field(name, json_kind::boolean, "bool");
  if (value == nullptr) return std::nullopt;
  return value->bool_value();
}

std::optional<uint64_t> ParamsDecoder::uint64(std::string_view name) {
  const json_value* value = member(name);
  // field() would accept -3 as an integer, so a negative integer is caught first to give the
  // "number -3" text; a negative non-integer falls through to the generic text.
  if (value != nullptr && value->is_integer() && value->int_value() < 0) {
    strbuf text;
    text.appendf("bad params: json: cannot unmarshal number %lld into Go struct field %s.%.*s of type uint64",
                 static_cast<long long>(value->int_value()), struct_path_.c_str(), int(name.size()), name.data());
    fail(text.detach());
    return std::nullopt;
  }
  value = field(name, json_kind::number, "uint64");
  if (value == nullptr) return std::nullopt;
  // Only non-negative integers reach this cast, so it does not wrap.
  return static_cast<uint64_t>(value->int_value());
}

ParamsDecoder ParamsDecoder::element(const json_value& item, std::string_view field_name,
                                     std::string_view element_type) {
  // For an InputEvent item of the field events, the child's errors name InputEvent.events followed
  // by the member.
  std::string path = std::string(element_type) + "." + std::string(field_name);
  // After a failure, or for a null item, the child has no object, so its fields read as absent and
  // it reports nothing.
  if (failed() || item.is_null()) return ParamsDecoder(root_, nullptr, std::move(path));
  if (item.is_object()) return ParamsDecoder(root_, &item, std::move(path));
  const std::string_view got = json_kind_name(item.kind());
  strbuf text;
  text.appendf("bad params: json: cannot unmarshal %.*s into Go struct field %s.%.*s of type proto.%.*s",
               int(got.size()), got.data(), struct_path_.c_str(), int(field_name.size()), field_name.data(),
               int(element_type.size()), element_type.data());
  fail(text.detach());
  // The failing child still gets a path and the shared root, so a caller may go on decoding and
  // test failed() once.
  return ParamsDecoder(root_, nullptr, std::move(path));
}

}  // namespace tolvex
