/*
 * Turns a protobuf message of any type into JSON by reflection. MarshalProtoJson sets up a writer
 * over a string, and WriteProtoJson starts the walk at the top message. WriteMessage picks the
 * fields and WriteValue writes one value, calling WriteMessage again for nested messages, so the
 * recursion is as deep as the message. Errors are not checked on the way: the writer's status is
 * read once at the end.
 */
#include "internal/utils/proto_view.h"

#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ids::utils {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because WriteValue and WriteMessage call each other.
void WriteMessage(JsonWriter& writer, const Message& message);

// Writes the value of a singular field, or element `index` of a repeated one.
void WriteValue(JsonWriter& writer, const Message& message, const Reflection& reflection,
                const FieldDescriptor& field, std::optional<int> index) {
  // Reads through the singular or the repeated accessor of one type.
  const auto read = [&](auto singular, auto repeated) {
    return index.has_value() ? (reflection.*repeated)(message, &field, *index)
                             : (reflection.*singular)(message, &field);
  };
  // May hold the text that the string accessors return by reference, so it has to live as long as
  // `value` is used.
  std::string scratch;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      writer.Int64(read(&Reflection::GetInt32, &Reflection::GetRepeatedInt32));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      writer.Int64(read(&Reflection::GetInt64, &Reflection::GetRepeatedInt64));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      writer.Uint64(read(&Reflection::GetUInt32, &Reflection::GetRepeatedUInt32));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      writer.Uint64(read(&Reflection::GetUInt64, &Reflection::GetRepeatedUInt64));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      writer.Double(read(&Reflection::GetDouble, &Reflection::GetRepeatedDouble));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      writer.Float(read(&Reflection::GetFloat, &Reflection::GetRepeatedFloat));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      writer.Bool(read(&Reflection::GetBool, &Reflection::GetRepeatedBool));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number and not by name.
      writer.Int64(read(&Reflection::GetEnumValue, &Reflection::GetRepeatedEnumValue));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string& value =
          index.has_value()
              ? reflection.GetRepeatedStringReference(message, &field, *index, &scratch)
              : reflection.GetStringReference(message, &field, &scratch);
      // Text and bytes share one C++ type, so the declared field type has to tell them apart.
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        writer.Bytes(value);
      } else {
        writer.String(value);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Map fields also come this way: reflection presents them as repeated entry messages, so a
      // map becomes an array of objects.
      WriteMessage(writer, index.has_value()
                               ? reflection.GetRepeatedMessage(message, &field, *index)
                               : reflection.GetMessage(message, &field));
      break;
  }
}

void WriteMessage(JsonWriter& writer, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  // Present singular fields and non-empty repeated fields, in field-number order.
  std::vector<const FieldDescriptor*> fields;
  // A proto3 number without explicit presence is not listed when it is 0, so its key is missing
  // from the JSON. A message with nothing set becomes an empty object.
  reflection.ListFields(message, &fields);
  writer.BeginObject();
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    if (field->is_extension()) continue;
    if (field->is_repeated()) {
      writer.Key(field->name());
      writer.BeginArray();
      const int size = reflection.FieldSize(message, field);
      for (int i = 0; i < size; ++i) WriteValue(writer, message, reflection, *field, i);
      writer.EndArray();
      continue;
    }
    // Leaves out a singular bytes field that is set but empty. The test comes before Key, since a
    // key without a value would break the object. Empty elements of a repeated bytes field are
    // still written.
    if (field->type() == FieldDescriptor::TYPE_BYTES &&
        reflection.GetStringReference(message, field, &scratch).empty()) {
      continue;
    }
    writer.Key(field->name());
    WriteValue(writer, message, reflection, *field, std::nullopt);
  }
  writer.EndObject();
}

}  // namespace

Status WriteProtoJson(JsonWriter& writer, const google::protobuf::Message& message) {
  WriteMessage(writer, message);
  return writer.status();
}

Result<std::string> MarshalProtoJson(const google::protobuf::Message& message, JsonStyle style) {
  std::string out;
  JsonWriter writer(out, style);
  // On failure the partly written text is dropped and only the error is returned.
  if (Status st = WriteProtoJson(writer, message); !st.ok()) return st.error();
  return out;
}

}  // namespace ids::utils
