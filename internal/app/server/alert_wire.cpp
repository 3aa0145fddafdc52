/*
 * Decodes protobuf wire bytes in one forward pass, without building protobuf messages. DecodeBatch
 * hands the record to Fields, which reads tag after tag through a Reader and passes each field
 * number to the message's callback. The callback stores the value through a typed helper or
 * reports the field as unknown, and Fields then skips it. Sub-messages go through Fields again on
 * their own slice of the bytes with one nesting level less. A failure at any level returns false
 * up to DecodeBatch and leaves the output partly filled.
 */
#include "internal/app/server/alert_wire.h"

#include <cstring>

namespace ids::server::wire {
namespace {

// The low three bits of a tag; the rest is the field number. Values 6 and 7 have no meaning here
// and make Skip fail.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// libprotobuf's default nesting limit, shared by sub-messages and groups.
constexpr int kDepth = 100;

// A cursor over [p_, end_). Each read checks the bytes left before it takes them, so p_ never
// passes end_. A failed read may already have moved p_, so decoding must stop there.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  bool Done() const { return p_ == end_; }

  // A value's varint: ten bytes at most; bits past the 64th are dropped.
  bool Varint(uint64_t& out) {
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<uint8_t>(*p_++);
      // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The tenth byte
      // is shifted by 63, so only its lowest bit survives.
      result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        out = result;
        return true;
      }
    }
    return false;
  }

  // A tag or a length: five bytes at most. Tags keep their low 32 bits; lengths must stay below
  // 2^31.
  bool Varint32(uint32_t& out, bool is_length) {
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<uint8_t>(*p_++);
      // The fifth byte is shifted by 28, and 8 << 28 is 2^31. The test also catches a continuation
      // bit, since that makes the byte at least 0x80.
      if (i == 4 && is_length && byte >= 8) return false;
      result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        out = result;
        return true;
      }
    }
    return false;
  }

  bool Fixed(size_t n, uint64_t& out) {
    // Compares with the bytes left instead of forming p_ + n, which could point past the buffer.
    if (static_cast<size_t>(end_ - p_) < n) return false;
    // Cleared first because a four-byte copy fills only the low half of `out`.
    out = 0;
    std::memcpy(&out, p_, n);  // the wire is little-endian, as this machine
    p_ += n;
    return true;
  }

  bool Bytes(std::string_view& out) {
    uint32_t size = 0;
    if (!Varint32(size, true) || size > static_cast<size_t>(end_ - p_)) return false;
    out = std::string_view(p_, size);
    p_ += size;
    return true;
  }

  // Skips an unknown field whose tag was read; groups up to their matching end.
  bool Skip(uint32_t tag, int depth) {
    uint64_t ignored = 0;
    std::string_view bytes;
    switch (tag & 7) {
      case kVarint:
        return Varint(ignored);
      case kFixed64:
        return Fixed(8, ignored);
      case kLengthDelimited:
        return Bytes(bytes);
      case kFixed32:
        return Fixed(4, ignored);
      case kStartGroup: {
        // A group uses up one level. `depth` is passed by value, so groups side by side do not add
        // up.
        if (--depth < 0) return false;
        for (;;) {
          uint32_t inner = 0;
          if (!Varint32(inner, false)) return false;
          if ((inner >> 3) == 0) return false;
          // The end tag must carry the group's own field number. kEndGroup is kStartGroup + 1, so
          // for field 40 the start tag is 323 and the only matching end is 324.
          if ((inner & 7) == kEndGroup) return inner == tag + 1;
          if (!Skip(inner, depth)) return false;
        }
      }
      // Reached by wire types 6 and 7; both callers deal with an end of group before they call
      // Skip.
      default:
        return false;
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// Reads the fields of one message with `field(number, wire type, reader)`, which consumes a
// field it knows and returns kUnknown for one it does not; the reader then skips it.
enum class Field { kDone, kUnknown, kFailed };

// True only when the fields use up `bytes` exactly. The callback gets the depth left after this
// message has taken its own level, and must pass that on to sub-messages.
template <typename OnField>
bool Fields(std::string_view bytes, int depth, OnField&& field) {
  if (--depth < 0) return false;
  Reader r(bytes.data(), bytes.data() + bytes.size());
  while (!r.Done()) {
    uint32_t tag = 0;
    // A zero field number (tag 0 included) and an end of group outside one end the message
    // early: libprotobuf refuses the record then.
    if (!r.Varint32(tag, false) || (tag >> 3) == 0 || (tag & 7) == kEndGroup) return false;
    switch (field(tag >> 3, tag & 7, r, depth)) {
      case Field::kDone:
        break;
      case Field::kUnknown:
        // Skip starts right behind the tag, so a callback that returns kUnknown must not have read
        // anything from the reader.
        if (!r.Skip(tag, depth)) return false;
        break;
      case Field::kFailed:
        return false;
    }
  }
  return true;
}

// Readers of one field of the wire type its declaration gives; another wire type is unknown.
Field U64(uint32_t wire, Reader& r, Opt<uint64_t>& out) {
  if (wire != kVarint) return Field::kUnknown;
  uint64_t v = 0;
  if (!r.Varint(v)) return Field::kFailed;
  out.Set(v);
  return Field::kDone;
}
Field U32(uint32_t wire, Reader& r, Opt<uint32_t>& out) {
  if (wire != kVarint) return Field::kUnknown;
  uint64_t v = 0;
  if (!r.Varint(v)) return Field::kFailed;
  // Keeps the low 32 bits of a longer varint: 0x100000005 becomes 5.
  out.Set(static_cast<uint32_t>(v));
  return Field::kDone;
}
Field I32(uint32_t wire, Reader& r, Opt<int32_t>& out) {
  if (wire != kVarint) return Field::kUnknown;
  uint64_t v = 0;
  if (!r.Varint(v)) return Field::kFailed;
  // A negative number is sent sign-extended to 64 bits in ten bytes; its low 32 bits give it back,
  // so all ones become -1.
  out.Set(static_cast<int32_t>(static_cast<uint32_t>(v)));
  return Field::kDone;
}
Field Bool(uint32_t wire, Reader& r, Opt<bool>& out) {
  if (wire != kVarint) return Field::kUnknown;
  uint64_t v = 0;
  if (!r.Varint(v)) return Field::kFailed;
  // Tests all 64 bits; a cast to a narrower integer first could turn a set high bit into false.
  out.Set(v != 0);
  return Field::kDone;
}
Field Fixed64(uint32_t wire, Reader& r, Opt<uint64_t>& out) {
  if (wire != kFixed64) return Field::kUnknown;
  uint64_t v = 0;
  if (!r.Fixed(8, v)) return Field::kFailed;
  out.Set(v);
  return Field::kDone;
}
Field Text(uint32_t wire, Reader& r, Opt<std::string_view>& out) {
  if (wire != kLengthDelimited) return Field::kUnknown;
  std::string_view v;
  if (!r.Bytes(v)) return Field::kFailed;
  out.Set(v);
  return Field::kDone;
}

// A sub-message: a further occurrence merges into what the earlier ones set.
template <typename T, typename Decode>
Field Message(uint32_t wire, Reader& r, int depth, Opt<T>& out, Decode&& decode) {
  if (wire != kLengthDelimited) return Field::kUnknown;
  std::string_view v;
  if (!r.Bytes(v)) return Field::kFailed;
  // Set before decoding, so that an empty sub-message still counts as present.
  out.has = true;
  // `out.value` goes in uncleared, which is what makes a second occurrence merge; callers must
  // therefore start from a cleared Opt.
  return decode(v, depth, out.value) ? Field::kDone : Field::kFailed;
}

// This and the decoders below only set the fields they meet and leave the others as they were.
// Those without sub-messages ignore the depth argument.
bool DecodeUuid(std::string_view bytes, int depth, Uuid& out) {
  return Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int) {
    switch (number) {
      case 1:
        return Fixed64(wire, r, out.left);
      case 2:
        return Fixed64(wire, r, out.right);
      default:
        return Field::kUnknown;
    }
  });
}

bool DecodeIp(std::string_view bytes, int depth, IpAddress& out) {
  return Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int) {
    switch (number) {
      case 1:
        return U32(wire, r, out.ipv4);
      case 2:
        return Text(wire, r, out.ipv6);
      default:
        return Field::kUnknown;
    }
  });
}

bool DecodeTenant(std::string_view bytes, int depth, TenantContext& out) {
  return Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int) {
    switch (number) {
      case 1:
        return Text(wire, r, out.org);
      case 2:
        return Text(wire, r, out.proj);
      case 3:
        return Text(wire, r, out.vpc);
      default:
        return Field::kUnknown;
    }
  });
}

bool DecodeMetadata(std::string_view bytes, int depth, Metadata& out) {
  return Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int) {
    switch (number) {
      case 1:
        return Text(wire, r, out.key);
      case 2:
        return Text(wire, r, out.value);
      default:
        return Field::kUnknown;
    }
  });
}

bool DecodeNodeHdr(std::string_view bytes, int depth, NodeHdr& out) {
  return Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int) {
    switch (number) {
      case 1:
        return Text(wire, r, out.node_uuid);
      case 2:
        return U32(wire, r, out.seq);
      default:
        return Field::kUnknown;
    }
  });
}

// The metadata count starts at zero on each call, so a second call on the same event would
// overwrite entries instead of adding to them. That fits the batch, where each occurrence of an
// alert gets an event of its own.
bool DecodeEvent(std::string_view bytes, int depth, Event& e) {
  size_t metadata_used = 0;
  const bool ok = Fields(bytes, depth, [&](uint32_t number, uint32_t wire, Reader& r, int d) {
    switch (number) {
      case 1:
        return U32(wire, r, e.signature_id);
      case 2:
        return Text(wire, r, e.signature_name);
      case 3:
        return Message(wire, r, d, e.source_ip_address, DecodeIp);
      case 4:
        return Message(wire, r, d, e.destination_ip_address, DecodeIp);
      case 5:
        return U32(wire, r, e.source_port);
      case 6:
        return U32(wire, r, e.destination_port);
      case 7:
        return Bool(wire, r, e.flow_dir_similar_to_attack);
      case 8:
        return Bool(wire, r, e.flow_direction_inbound);
      case 9:
        return Text(wire, r, e.protocol);
      case 10:
        return Text(wire, r, e.app_protocol);
      case 11:
        return I32(wire, r, e.session_direction);
      case 12:
        return I32(wire, r, e.event_direction);
      case 13:
        return U64(wire, r, e.event_time);
      case 14:
        return U32(wire, r, e.severity);
      case 15:
        return U32(wire, r, e.count);
      case 16:
        return Text(wire, r, e.vm_uuid);
      case 17:
        return U32(wire, r, e.rule_id);
      case 18:
        return Text(wire, r, e.user_id);
      case 19:
        return U32(wire, r, e.vnic_index);
      case 20:
        return Text(wire, r, e.lsp_uuid);
      case 21:
        return U64(wire, r, e.bytes_toserver);
      case 22:
        return U64(wire, r, e.bytes_toclient);
      // A repeated field: each occurrence becomes a new entry and is not merged into an earlier
      // one.
      case 23: {
        if (wire != kLengthDelimited) return Field::kUnknown;
        std::string_view v;
        if (!r.Bytes(v)) return Field::kFailed;
        if (metadata_used == e.metadata.size()) e.metadata.emplace_back();
        Metadata& m = e.metadata[metadata_used++];
        m = Metadata{};
        return DecodeMetadata(v, d, m) ? Field::kDone : Field::kFailed;
      }
      case 24:
        return Text(wire, r, e.profile_id);
      case 25:
        return I32(wire, r, e.effective_action);
      case 26:
        return Message(wire, r, d, e.logical_router_id, DecodeUuid);
      case 27:
        return Message(wire, r, d, e.tenant_context, DecodeTenant);
      case 28:
        return I32(wire, r, e.source_ip_mask);
      case 29:
        return I32(wire, r, e.dest_ip_mask);
      case 30:
        return Message(wire, r, d, e.pcap_id, DecodeUuid);
      default:
        return Field::kUnknown;
    }
  });
  // Drops entries this pass did not fill, should the event have come in with some.
  e.metadata.resize(metadata_used);
  return ok;
}

// Clears an event for reuse, keeping its metadata's storage.
void Reset(Event& e) {
  // Moved out before the assignment below, which would otherwise give up the vector's storage;
  // clear() keeps the capacity.
  std::vector<Metadata> metadata = std::move(e.metadata);
  metadata.clear();
  e = Event{};
  e.metadata = std::move(metadata);
}

}  // namespace

bool DecodeBatch(std::string_view bytes, Batch& out) {
  // Only the count is reset, so the events and their metadata storage stay for reuse. The parts
  // below must be emptied, because Message merges into what it finds and would mix in the previous
  // record.
  out.events_used = 0;
  out.tn_uuid = {};
  out.cluster_id = {};
  out.node_hdr = {};
  out.site_uuid = {};
  out.ids_data_source = {};
  // The batch itself takes the extra level, leaving kDepth for what it contains. An alert takes
  // one more, so 99 remain inside it.
  return Fields(bytes, kDepth + 1, [&](uint32_t number, uint32_t wire, Reader& r, int d) {
    switch (number) {
      case 1: {
        if (wire != kLengthDelimited) return Field::kUnknown;
        std::string_view v;
        if (!r.Bytes(v)) return Field::kFailed;
        // Grown before the reference is taken, since growth may move the events.
        if (out.events_used == out.events.size()) out.events.emplace_back();
        Event& e = out.events[out.events_used++];
        // A reused slot still holds an earlier record's fields, and its views may point into bytes
        // that are gone.
        Reset(e);
        return DecodeEvent(v, d, e) ? Field::kDone : Field::kFailed;
      }
      case 2:
        return Message(wire, r, d, out.tn_uuid, DecodeUuid);
      case 3:
        return Message(wire, r, d, out.cluster_id, DecodeUuid);
      case 4:
        return Message(wire, r, d, out.node_hdr, DecodeNodeHdr);
      case 5:
        return Message(wire, r, d, out.site_uuid, DecodeUuid);
      case 6:
        return I32(wire, r, out.ids_data_source);
      default:
        return Field::kUnknown;
    }
  });
}

}  // namespace ids::server::wire
