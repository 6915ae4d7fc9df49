/*
 * Defines record types by hand for the JSON codec tests and fuzzer, each with a static Type
 * listing its members and their tags. The writer reads these tags to choose keys, skip fields,
 * insert tokens and pick a payload. Kinds gathers one member per value kind and tag case. Event,
 * Put, Tokened and WithPayload model a nested record, a list of records, token fields and a
 * payload record.
 */
#pragma once

#include "libs/record/record.h"

// Records for the codec tests, written out by hand with the attributes each
// case needs.
namespace kvo::protocol::jsonutil::testing {

using record::member;
using record::Tags;

// Declares StaticType, defined below once the types are complete, and makes type() return it, so
// every instance shares one Type.
#define TEST_RECORD_TYPE(T)                   \
  static const record::Type& StaticType();    \
  const record::Type& type() const override { \
    return StaticType();                      \
  }

struct Event : record::Record {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;
  TEST_RECORD_TYPE(Event)
};

struct Put : record::Record {
  // A list of shared records; a null element is left out when written.
  std::optional<std::vector<std::shared_ptr<Event>>> LogEvents;
  std::optional<std::string> LogGroupName;
  std::optional<std::string> LogStreamName;
  // Left unset in the tests, to show that unset members drop out.
  std::optional<std::string> SequenceToken;
  TEST_RECORD_TYPE(Put)
};

struct Kinds : record::Record {
  std::optional<std::string> S;
  std::optional<int64_t> I;
  std::optional<double> D;
  std::optional<bool> B;
  std::optional<record::Timestamp> T;
  std::optional<record::Bytes> Blob;
  // A nested record held by pointer; an empty pointer leaves the key out.
  std::shared_ptr<Event> E;
  std::optional<std::vector<std::shared_ptr<Event>>> L;
  // Elements are optional, so the list can hold absent entries.
  std::optional<std::vector<std::optional<int64_t>>> LI;
  std::optional<std::map<std::string, std::optional<std::string>>> M;
  std::optional<std::map<std::string, std::shared_ptr<Event>>> ME;
  std::optional<std::vector<std::optional<record::Bytes>>> BL;
  // Hdr, Skip and Ign are each kept out of the body by a different tag.
  std::optional<std::string> Hdr;
  std::optional<std::string> Skip;
  std::optional<std::string> Ign;
  std::optional<std::string> Other;
  std::optional<std::string> NoLoc;
  // Small, U, F, LSmall and MF hold kinds the writer refuses, alone or inside a list or map.
  std::optional<int32_t> Small;
  std::optional<uint64_t> U;
  std::optional<float> F;
  std::optional<std::vector<std::optional<int32_t>>> LSmall;
  std::optional<std::map<std::string, std::optional<float>>> MF;
  // A dynamic JSON document, declared last and written whole.
  record::JSONValue Doc;
  TEST_RECORD_TYPE(Kinds)
};

// Fields that take a fresh token when they hold no value.
struct Tokened : record::Record {
  // An unset optional text; the writer fills a token in its place.
  std::optional<std::string> Tok;
  // A plain text, where an empty string counts as no value.
  std::string Plain;
  TEST_RECORD_TYPE(Tokened)
};

// The record stands on the wire for its Body alone.
struct WithPayload : record::Record {
  // The only member written; Other is skipped because of the payload tag.
  std::shared_ptr<Event> Body;
  std::optional<std::string> Other;
  TEST_RECORD_TYPE(WithPayload)
};

#undef TEST_RECORD_TYPE

inline const record::Type& Event::StaticType() {
  // Message and Timestamp are written under lowercase keys taken from locationName.
  static const record::Type t = record::make_type<Event>(
      "Event", Tags{{"type", "structure"}},
      {member<&Event::Message>("Message",
                               {{"locationName", "message"}, {"type", "string"}, {"min", "1"}}),
       member<&Event::Timestamp>("Timestamp", {{"locationName", "timestamp"}, {"type", "long"}})});
  return t;
}

inline const record::Type& Put::StaticType() {
  static const record::Type t = record::make_type<Put>(
      "Put", Tags{{"type", "structure"}},
      {member<&Put::LogEvents>("LogEvents", {{"locationName", "logEvents"}, {"type", "list"}}),
       member<&Put::LogGroupName>("LogGroupName",
                                  {{"locationName", "logGroupName"}, {"type", "string"}}),
       member<&Put::LogStreamName>("LogStreamName",
                                   {{"locationName", "logStreamName"}, {"type", "string"}}),
       member<&Put::SequenceToken>("SequenceToken",
                                   {{"locationName", "sequenceToken"}, {"type", "string"}})});
  return t;
}

inline const record::Type& Kinds::StaticType() {
  // Only E carries a type tag. Hdr has a header location, Skip a json "-" and Ign an ignore tag,
  // while NoLoc has no tags at all, so its name is its key.
  static const record::Type t = record::make_type<Kinds>(
      "Kinds", Tags{{"type", "structure"}},
      {
          member<&Kinds::S>("S", {{"locationName", "s"}}),
          member<&Kinds::I>("I", {{"locationName", "i"}}),
          member<&Kinds::D>("D", {{"locationName", "d"}}),
          member<&Kinds::B>("B", {{"locationName", "b"}}),
          member<&Kinds::T>("T", {{"locationName", "t"}}),
          member<&Kinds::Blob>("Blob", {{"locationName", "blob"}}),
          member<&Kinds::E>("E", {{"locationName", "e"}, {"type", "structure"}}),
          member<&Kinds::L>("L", {{"locationName", "l"}}),
          member<&Kinds::LI>("LI", {{"locationName", "li"}}),
          member<&Kinds::M>("M", {{"locationName", "m"}}),
          member<&Kinds::ME>("ME", {{"locationName", "me"}}),
          member<&Kinds::BL>("BL", {{"locationName", "bl"}}),
          member<&Kinds::Hdr>("Hdr", {{"locationName", "X-Hdr"}, {"location", "header"}}),
          member<&Kinds::Skip>("Skip", {{"locationName", "skip"}, {"json", "-"}}),
          member<&Kinds::Ign>("Ign", {{"locationName", "ign"}, {"ignore", "true"}}),
          member<&Kinds::Other>("Other", {{"locationName", "other"}, {"json", "other"}}),
          member<&Kinds::NoLoc>("NoLoc"),
          member<&Kinds::Small>("Small", {{"locationName", "small"}}),
          member<&Kinds::U>("U", {{"locationName", "u"}}),
          member<&Kinds::F>("F", {{"locationName", "f"}}),
          member<&Kinds::LSmall>("LSmall", {{"locationName", "lsmall"}}),
          member<&Kinds::MF>("MF", {{"locationName", "mf"}}),
          member<&Kinds::Doc>("Doc", {{"locationName", "doc"}}),
      });
  return t;
}

inline const record::Type& Tokened::StaticType() {
  // Any non-empty tag value marks a token field: "true" and "1" both do.
  static const record::Type t = record::make_type<Tokened>(
      "Tokened", Tags{{"type", "structure"}},
      {member<&Tokened::Tok>("Tok", {{"locationName", "tok"}, {"idempotencyToken", "true"}}),
       member<&Tokened::Plain>("Plain", {{"locationName", "plain"}, {"idempotencyToken", "1"}})});
  return t;
}

inline const record::Type& WithPayload::StaticType() {
  // The payload tag holds the field name Body, not its locationName.
  static const record::Type t = record::make_type<WithPayload>(
      "WithPayload", Tags{{"type", "structure"}, {"payload", "Body"}},
      {member<&WithPayload::Body>("Body", {{"locationName", "body"}}),
       member<&WithPayload::Other>("Other", {{"locationName", "other"}})});
  return t;
}

// Builds an Event with both members set, shared so it fits list, map and member slots.
inline std::shared_ptr<Event> MakeEvent(std::string message, int64_t ts) {
  auto e = std::make_shared<Event>();
  e->Message = std::move(message);
  e->Timestamp = ts;
  return e;
}

}  // namespace kvo::protocol::jsonutil::testing
