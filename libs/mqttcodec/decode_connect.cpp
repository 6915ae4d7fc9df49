#include "libs/mqttcodec/body_decoders.h"
#include "libs/mqttcodec/connect_rules.h"
#include "libs/mqttcodec/wire.h"

namespace mqttcodec::body_decoders {

namespace {

namespace rules = connect_rules;

void ReadFlags(uint8_t flags, Connect& c) {
  c.clean_session = flags & rules::kCleanSession;
  c.will_flag = flags & rules::kWill;
  c.will_qos = (flags >> 3) & 3;
  c.will_retain = flags & rules::kWillRetain;
  c.password_flag = flags & rules::kPassword;
  c.username_flag = flags & rules::kUsername;
}

// Reads the payload fields the flags announce, in order. Returns false at the
// first field that does not fit; the fields from there on stay empty.
bool ReadPayload(wire::Reader& in, Connect& c) {
  if (!in.Text(c.client_id, "client id")) return false;
  if (c.will_flag) {
    if (!in.Text(c.will_topic, "will topic")) return false;
    if (!in.Binary(c.will_message, "will message")) return false;
  }
  if (c.username_flag && !in.Text(c.username, "username")) return false;
  if (c.password_flag && !in.Binary(c.password, "password")) return false;
  return true;
}

}  // namespace

// Bytes after the last field are ignored at every level: an MQTT 5 CONNECT's
// properties shift the fields and leave some over, and the server must still
// see the level to answer it.
DecodeResult DecodeConnect(Bytes body) {
  wire::Reader in(body, PacketType::kConnect);
  mqttcodec::Connect c;
  uint8_t flags = 0;
  in.Text(c.protocol_name, "protocol name");
  in.Byte(c.protocol_level, "protocol level");
  in.Byte(flags, "connect flags");
  in.U16(c.keep_alive, "keep alive");
  if (in.failed()) return {{}, in.TakeError()};
  if (Error err = rules::CheckFlags(c.protocol_level, flags)) return {{}, std::move(err)};
  ReadFlags(flags, c);

  if (!ReadPayload(in, c) && rules::KnownLevel(c.protocol_level)) return {{}, in.TakeError()};
  // At another level this was another protocol's payload: keep what fitted.
  return {c, {}};
}

}  // namespace mqttcodec::body_decoders
