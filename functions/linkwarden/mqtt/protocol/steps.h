#pragma once

// The steps the session's dispatch calls, one file each.

#include <string>

#include "functions/linkwarden/logrelay/logrelay.h"
#include "functions/linkwarden/mqtt/protocol/connect_check.h"
#include "functions/linkwarden/mqtt/protocol/session.h"

namespace linkwarden::mqtt::protocol {

// Relayed on the I/O loops, which run the session rules.
extern logrelay::PackageLogger log;

// A packet that does not decode ends the reader with this ERROR line.
Close Malformed(const mqttcodec::Error& error);
Send Encoded(const mqttcodec::Packet& packet);

// connect_parse.cpp: the CONNECT record, or the error that ends the reader.
struct ParsedConnect {
  mqttcodec::DecodeResult decoded;
  const mqttcodec::Connect* connect() const {
    return std::get_if<mqttcodec::Connect>(&decoded.packet);
  }
};
ParsedConnect ParseConnect(const mqttcodec::Frame& frame);

// connect_answer.cpp: the CONNACK and, for a refusal, the end of the reader.
Actions RefuseConnect(mqttcodec::ConnackCode code, const std::string& remote);
Send AcceptConnect();

Actions HandleConnect(const mqttcodec::Frame& frame, const ClientCerts& certs,
                      const std::string& fingerprint, const std::string& remote);
Actions HandlePublish(mqttcodec::Frame frame);
Actions HandleSubscribe(const mqttcodec::Frame& frame);
Actions HandleUnsubscribe(const mqttcodec::Frame& frame);
Actions HandlePingreq();
Actions HandleDisconnect();

}  // namespace linkwarden::mqtt::protocol
