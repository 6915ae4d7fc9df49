#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "commons/files/fd.h"
#include "commons/ssl/errors.h"

namespace linkwarden::mqtt {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;
// A listener's or a connection's socket, owned as its TLS object is.
using Fd = commons::files::Fd;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The server's certificate or key cannot be used: the server waits for
// usable files on its stand-by listener instead of failing.
class CertificateError final : public commons::errors::Detail {
 public:
  explicit CertificateError(std::string reason) : reason_(std::move(reason)) {}
  std::string Text() const override {
    return "CertificateError: Failed to load server certificate: " + reason_;
  }

 private:
  std::string reason_;
};

// The server's TLS settings: the certificate chain and key read from PEM
// files, a client certificate required but not checked against any authority
// (the fingerprint decides at CONNECT), the fixed cipher list, TLS 1.0 to 1.2
// and the one application protocol offered (a process-wide setting: the
// context keeps a reference to it).
commons::errors::Result<SslCtxPtr> NewServerContext(const std::string& certPath,
                                                    const std::string& keyPath,
                                                    const std::string& alpnProtocol);

// What one client's handshake may bring in, whoever it is: a certificate
// chain of a few certificates (a device's is one to three, a few KiB), and
// in all the handshake messages around it. More ends the connection before
// it is held: a connection in its handshake holds at most this much of it,
// and one past it only the chain it was allowed.
inline constexpr long kMaxPeerChainBytes = 16 * 1024;
inline constexpr uint64_t kMaxHandshakeBytes = 32 * 1024;

// Lowercase hexadecimal SHA-256 of the DER form of the peer's own
// certificate; empty when it presented none.
std::string PeerFingerprint(SSL* ssl);

// What a connection's reader knows of the bytes it has read, for the
// questions below and for its stranger's steps. Lives as long as the TLS
// object it is bound to.
struct TlsInput {
  uint64_t recordBytes = 0;  // the length of every record whose header was read
  // A whole handshake message was read since the reader last took it up. A
  // message's header alone, or part of its body, is none: those cost a peer
  // nothing.
  bool messageRead = false;
  bool handshakeTooLong = false;
};

// Binds in to a server connection before its handshake: from then on each
// whole handshake message read sets messageRead, and the handshake fails
// once it would read more than kMaxHandshakeBytes, with handshakeTooLong
// set. HandshakeDone lifts that bound.
void WatchInput(SSL* ssl, TlsInput* in);
void HandshakeDone(SSL* ssl);

// After a read failed with OpenSSL's "unexpected eof": whether the peer
// ended its stream between records (it only left without close_notify),
// rather than in the middle of one.
bool EndedBetweenRecords(SSL* ssl, const TlsInput& in);

using commons::ssl::TakeErrors;

}  // namespace linkwarden::mqtt
