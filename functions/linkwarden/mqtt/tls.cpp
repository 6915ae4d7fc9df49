#include "functions/linkwarden/mqtt/tls.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace linkwarden::mqtt {
namespace {

// The suites in the gateway's fixed order. The list names one suite twice;
// OpenSSL keeps the first place. Level 0 is what lets TLS 1.0 and 1.1 (whose
// handshakes sign with SHA-1) through; every suite listed is AES.
constexpr const char* kCipherList =
    "AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA:AES256-SHA:@SECLEVEL=0";

// Any certificate passes here: the handshake still proves the client holds
// its key, and the CONNECT check compares the certificate's fingerprint.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wanted = static_cast<const std::string*>(arg);
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == *wanted) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A client that offers other protocols still gets its session, without one.
  return SSL_TLSEXT_ERR_NOACK;
}

// "open <path>: <reason>" for a file that cannot be read at all, else the
// OpenSSL reason for a file that is not a usable PEM certificate or key.
std::string LoadError(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::fclose(f);
    return TakeErrors("no usable PEM data in " + path);
  }
  const int err = errno;
  ERR_clear_error();
  return commons::text::Format("open %s: %s", path, std::strerror(err));
}

// Every record header that is read adds its record's length. OpenSSL
// reports a handshake message once the whole of it is in (its header alone
// moves the handshake's state already).
void WatchMessages(int write, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  if (write) return;
  auto* in = static_cast<TlsInput*>(arg);
  if (contentType == SSL3_RT_HANDSHAKE) {
    in->messageRead = true;
    return;
  }
  if (contentType != SSL3_RT_HEADER || len < SSL3_RT_HEADER_LENGTH) return;
  const auto* h = static_cast<const unsigned char*>(buf);
  in->recordBytes += SSL3_RT_HEADER_LENGTH + (size_t{h[3]} << 8 | h[4]);
}

// Refuses a read that would take the handshake past its bound, before a
// byte of it is held.
long LimitHandshake(BIO* bio, int oper, const char*, size_t len, int, long, int ret, size_t*) {
  if (oper == BIO_CB_READ && BIO_number_read(bio) + len > kMaxHandshakeBytes) {
    reinterpret_cast<TlsInput*>(BIO_get_callback_arg(bio))->handshakeTooLong = true;
    return -1;
  }
  return ret;
}

}  // namespace

void WatchInput(SSL* ssl, TlsInput* in) {
  SSL_set_msg_callback(ssl, WatchMessages);
  SSL_set_msg_callback_arg(ssl, in);
  BIO* rbio = SSL_get_rbio(ssl);
  BIO_set_callback_arg(rbio, reinterpret_cast<char*>(in));
  BIO_set_callback_ex(rbio, LimitHandshake);
}

void HandshakeDone(SSL* ssl) {
  BIO_set_callback_ex(SSL_get_rbio(ssl), nullptr);
}

bool EndedBetweenRecords(SSL* ssl, const TlsInput& in) {
  return BIO_number_read(SSL_get_rbio(ssl)) == in.recordBytes;
}

commons::errors::Result<SslCtxPtr> NewServerContext(const std::string& certPath,
                                                    const std::string& keyPath,
                                                    const std::string& alpnProtocol) {
  auto fail = [](const std::string& reason) {
    return commons::errors::Result<SslCtxPtr>{
        nullptr, commons::errors::Error(std::make_shared<const CertificateError>(reason))};
  };
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, commons::errors::New(TakeErrors("cannot make a TLS context"))};
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPath.c_str()) != 1)
    return fail(LoadError(certPath));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(LoadError(keyPath));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(TakeErrors("private key does not match the certificate"));
  }

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) {
    return {nullptr, commons::errors::New(TakeErrors("cipher list refused"))};
  }
  // The client's preference decides among the listed suites.
  SSL_CTX_clear_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     AcceptAnyCertificate);
  // OpenSSL wants a session context wherever peers are verified, though no
  // session is resumed here (below).
  static const unsigned char kSessionContext[] = "linkwarden-mqtt";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  // No session is resumed, so nothing of one outlives its connection: a
  // session cache would keep every peer's chain for hours, and a ticket
  // costs every full handshake a copy of the session, peer certificate
  // included, for devices that never come back with it.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_max_cert_list(ctx.get(), kMaxPeerChainBytes);
  // Idle connections give their record buffers back; partial writes let the
  // writer keep going when the socket is full.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, const_cast<std::string*>(&alpnProtocol));
  return {ctx, {}};
}

std::string PeerFingerprint(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  return commons::text::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace linkwarden::mqtt
