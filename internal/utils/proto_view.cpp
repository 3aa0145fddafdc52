#include "internal/utils/proto_view.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ids::utils {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void WriteMessage(JsonWriter& writer, const Message& message);

void WriteSingular(JsonWriter& writer, const Message& message, const Reflection& reflection,
                   const FieldDescriptor& field) {
  std::string scratch;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      writer.Int64(reflection.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      writer.Int64(reflection.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      writer.Uint64(reflection.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      writer.Uint64(reflection.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      writer.Double(reflection.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      writer.Float(reflection.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      writer.Bool(reflection.GetBool(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      writer.Int64(reflection.GetEnumValue(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string& value = reflection.GetStringReference(message, &field, &scratch);
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        writer.Bytes(value);
      } else {
        writer.String(value);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteMessage(writer, reflection.GetMessage(message, &field));
      break;
  }
}

void WriteElement(JsonWriter& writer, const Message& message, const Reflection& reflection,
                  const FieldDescriptor& field, int index) {
  std::string scratch;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      writer.Int64(reflection.GetRepeatedInt32(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      writer.Int64(reflection.GetRepeatedInt64(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      writer.Uint64(reflection.GetRepeatedUInt32(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      writer.Uint64(reflection.GetRepeatedUInt64(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      writer.Double(reflection.GetRepeatedDouble(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      writer.Float(reflection.GetRepeatedFloat(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      writer.Bool(reflection.GetRepeatedBool(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      writer.Int64(reflection.GetRepeatedEnumValue(message, &field, index));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string& value =
          reflection.GetRepeatedStringReference(message, &field, index, &scratch);
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        writer.Bytes(value);
      } else {
        writer.String(value);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteMessage(writer, reflection.GetRepeatedMessage(message, &field, index));
      break;
  }
}

void WriteMessage(JsonWriter& writer, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  // Present singular fields and non-empty repeated fields, in field-number order.
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  writer.BeginObject();
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    if (field->is_extension()) continue;
    if (field->is_repeated()) {
      writer.Key(field->name());
      writer.BeginArray();
      const int size = reflection.FieldSize(message, field);
      for (int i = 0; i < size; ++i) WriteElement(writer, message, reflection, *field, i);
      writer.EndArray();
      continue;
    }
    if (field->type() == FieldDescriptor::TYPE_BYTES &&
        reflection.GetStringReference(message, field, &scratch).empty()) {
      continue;
    }
    writer.Key(field->name());
    WriteSingular(writer, message, reflection, *field);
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
  if (Status st = WriteProtoJson(writer, message); !st.ok()) return st.error();
  return out;
}

}  // namespace ids::utils
