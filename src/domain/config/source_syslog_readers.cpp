// The syslog and syslog TLS source records, with the joining union of UDP
// syslog, the client-authentication union and the server TLS record.
#include <utility>

#include "domain/config/collections.h"
#include "domain/config/keys.h"
#include "domain/config/record.h"
#include "domain/config/scalars.h"
#include "domain/config/source_defaults.h"
#include "domain/config/source_readers.h"

namespace pivra::config {

namespace {

// Serves only as text in the error message; the check itself is written by hand in
// IsCertificateFingerprint. Change the two together, or users will be told a rule that is not the
// one applied.
constexpr std::string_view kFingerprintPattern =
    "^(sha-1(:[0-9a-fA-F]{2}){20}|sha-256(:[0-9a-fA-F]{2}){32})$";

// Compares ASCII ranges directly, so the result does not depend on the locale and a negative char
// is simply refused.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// s is exactly `groups` groups of ":" and two hexadecimal digits.
bool IsHexGroups(std::string_view s, size_t groups) {
  // The exact length is checked first, which keeps s[i + 1] and s[i + 2] inside the text in the
  // loop below. For 20 groups the text must have 60 characters, for 32 groups 96.
  if (s.size() != groups * 3) return false;
  for (size_t i = 0; i < s.size(); i += 3) {
    if (s[i] != ':' || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
  }
  return true;
}

// receiveBufferSize: at least 1024, also checked after a kind problem.
auto ReceiveBufferSize() { return WithRules(IntUnmarshaller<int64_t>, Minimum(1024)); }
// nonTransparentFramingTrailer: exactly one byte.
auto FramingTrailer() { return WithRules(StringUnmarshaller, Length(1, 1)); }

// The pattern runs also on an element that was not text (then on "").
Result<std::string> UnmarshalSyslogTLSFingerprint(const YAMLValue& v, const Path& path) {
  Result<std::string> r = StringUnmarshaller(v, path);
  // The pattern goes in as an argument, not as part of the format text, so its own braces such as
  // {2} are not taken for placeholders. A refused text stays in the result; only the problem marks
  // it as bad.
  if (!IsCertificateFingerprint(r.value)) r.problems.Addf(path, "value must match the pattern {}", kFingerprintPattern);
  return r;
}

// Returns the concrete record rather than the union, so the caller has to wrap it. The window size
// is read as unsigned, the other two numbers as signed. `regex` has no default and stays unset
// when absent.
Result<SourceSyslogUDPJoiningCiscoISE> unmarshalSourceSyslogUDPJoiningCiscoISE(UnmarshalMapState& state) {
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceSyslogUDPJoiningCiscoISE r;
  state.Unmarshal(
      UnmarshalDefaultKey("bufferSize", r.bufferSize, IntUnmarshaller<int64_t>, d.ciscoISEBufferSize),
      UnmarshalDefaultKey("windowSize", r.windowSize, IntUnmarshaller<uint64_t>, d.ciscoISEWindowSize),
      UnmarshalDefaultKey("eventLimit", r.eventLimit, IntUnmarshaller<int64_t>, d.ciscoISEEventLimit),
      UnmarshalOptionalKey("regex", r.regex, StringUnmarshaller));
  return {std::move(r), state.Finalize()};
}

// Expects `type` to have been taken from the state already, as the fingerprint variant below does.
// `caFile` is required once this variant is chosen.
Result<SourceSyslogTLSClientAuthentication> unmarshalSourceSyslogTLSClientAuthenticationCA(
    UnmarshalMapState& state) {
  SourceSyslogTLSClientAuthenticationCA r;
  state.Unmarshal(UnmarshalKey("caFile", r.caFile, StringUnmarshaller));
  return {std::move(r), state.Finalize()};
}

Result<SourceSyslogTLSClientAuthentication> unmarshalSourceSyslogTLSClientAuthenticationFingerprint(
    UnmarshalMapState& state) {
  // Each element is checked on its own, so one bad fingerprint does not keep the others from being
  // read. No minimum is set: an empty list passes.
  static const auto fingerprints = UnmarshalArray(UnmarshalSyslogTLSFingerprint);
  SourceSyslogTLSClientAuthenticationFingerprint r;
  state.Unmarshal(UnmarshalKey("fingerprints", r.fingerprints, fingerprints));
  return {std::move(r), state.Finalize()};
}

}  // namespace

// Cuts off the algorithm name, 7 characters for "sha-256" and 5 for "sha-1", and checks the rest
// as groups. A valid text is therefore 7 + 96 = 103 or 5 + 60 = 65 characters long. The names are
// case-sensitive, the digits are not. "sha-1" followed by 19 groups leaves 57 characters instead
// of 60 and is refused.
bool IsCertificateFingerprint(std::string_view s) {
  if (s.starts_with("sha-256")) return IsHexGroups(s.substr(7), 32);
  if (s.starts_with("sha-1")) return IsHexGroups(s.substr(5), 20);
  return false;
}

// Also reads the built-in minimum "1_2" and maximum "1_3", so both must remain in this list. It
// runs while the leaf defaults are being computed and must not ask for them.
Result<TLSVersion> UnmarshalTLSVersion(const YAMLValue& v, const Path& path) {
  static const auto versions =
      unmarshalEnumeration<TLSVersion>({TLSVersion("1_0"), TLSVersion("1_1"), TLSVersion("1_2"), TLSVersion("1_3")});
  return versions(v, path);
}

Result<ServerTLS> UnmarshalServerTLS(const YAMLValue& v, const Path& path) {
  // Built once, as the list is the same for every call. Being static also lets the lambda below
  // use it without a capture.
  static const auto ciphers = UnmarshalArray(unmarshalEnumeration<TLSCipherSuite>({
      TLSCipherSuite("TLS_RSA_WITH_AES_128_CBC_SHA"),
      TLSCipherSuite("TLS_RSA_WITH_AES_256_CBC_SHA"),
      TLSCipherSuite("TLS_RSA_WITH_AES_128_GCM_SHA256"),
      TLSCipherSuite("TLS_RSA_WITH_AES_256_GCM_SHA384"),
      TLSCipherSuite("TLS_AES_128_GCM_SHA256"),
      TLSCipherSuite("TLS_AES_256_GCM_SHA384"),
      TLSCipherSuite("TLS_CHACHA20_POLY1305_SHA256"),
      TLSCipherSuite("TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"),
      TLSCipherSuite("TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"),
      TLSCipherSuite("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"),
      TLSCipherSuite("TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"),
      TLSCipherSuite("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
      TLSCipherSuite("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"),
      TLSCipherSuite("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
      TLSCipherSuite("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"),
      TLSCipherSuite("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"),
      TLSCipherSuite("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"),
  }));
  // `ciphers` has no default, so leaving it out is not the same as listing every suite. The two
  // versions fall back independently: with only `maxVersion` given, the minimum is still 1_2.
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    const SourceLeafDefaults& d = SourceLeafDefaultValues();
    ServerTLS r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalOptionalKey("ciphers", r.ciphers, ciphers),
                    UnmarshalDefaultKey("minVersion", r.minVersion, UnmarshalTLSVersion, d.tlsMinVersion),
                    UnmarshalDefaultKey("maxVersion", r.maxVersion, UnmarshalTLSVersion, d.tlsMaxVersion));
    return Result<ServerTLS>{std::move(r), state.Finalize()};
  })(v, path);
}

// Unlike client authentication, `type` has no default here, so an empty mapping is an error rather
// than a choice of variant.
Result<SourceSyslogUDPJoining> UnmarshalSourceSyslogUDPJoining(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<SourceSyslogUDPJoining> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller));
    if (type == SourceSyslogUDPJoiningCiscoISE::kType) {
      // The variant's value and problems are moved over separately, because its result holds the
      // concrete record and this function returns the union.
      auto r = unmarshalSourceSyslogUDPJoiningCiscoISE(state);
      return {std::move(r.value), std::move(r.problems)};
    }
    return {SourceSyslogUDPJoining(), UnsupportedVariant(state, "type", type)};
  })(v, path);
}

// Chooses the variant by `type`, which falls back to "none". A mapping with only `caFile` is thus
// read as "none", and `caFile` is reported as an invalid field instead of switching the variant to
// the CA one. Because it reads leaf defaults, the built-in value made with this reader belongs to
// the record defaults.
Result<SourceSyslogTLSClientAuthentication> UnmarshalSourceSyslogTLSClientAuthentication(const YAMLValue& v,
                                                                                        const Path& path) {
  return UnmarshalStruct(
      [](const std::vector<MappingItem>& items, const Path& path) -> Result<SourceSyslogTLSClientAuthentication> {
        const SourceLeafDefaults& d = SourceLeafDefaultValues();
        UnmarshalMapState state = UnmarshalMap(items, path);
        std::string type;
        state.Unmarshal(UnmarshalDefaultKey("type", type, StringUnmarshaller, d.clientAuthenticationType));
        if (type == SourceSyslogTLSClientAuthenticationNone::kType) {
          // This variant has no keys of its own, but the state must still be finalized so that
          // stray keys beside `type` are reported.
          return {SourceSyslogTLSClientAuthenticationNone(), state.Finalize()};
        }
        if (type == SourceSyslogTLSClientAuthenticationCA::kType) {
          return unmarshalSourceSyslogTLSClientAuthenticationCA(state);
        }
        if (type == SourceSyslogTLSClientAuthenticationFingerprint::kType) {
          return unmarshalSourceSyslogTLSClientAuthenticationFingerprint(state);
        }
        return {SourceSyslogTLSClientAuthentication(), UnsupportedVariant(state, "type", type)};
      })(v, path);
}

// Reads a plain syslog source. `mode` must be given, as there is no default transport, while an
// absent port becomes 514. The optional keys stay unset when absent, and `joining` is a union with
// its own state and its own report of unknown keys.
Result<SourceSyslog> unmarshalSourceSyslog(UnmarshalMapState& state, CommonSource common) {
  static const auto modes = unmarshalEnumeration<SyslogMode>({SyslogMode("tcp"), SyslogMode("udp")});
  // Built once per function and passed to the key by name; the minimum of 1024 applies only to a
  // value that is given, since the key is optional.
  static const auto receiveBufferSize = ReceiveBufferSize();
  static const auto trailer = FramingTrailer();
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  SourceSyslog r;
  r.common = std::move(common);
  state.Unmarshal(
      UnmarshalDefaultKey("port", r.port, IntUnmarshaller<int64_t>, d.syslogPort),
      UnmarshalOptionalKey("bind", r.bind, StringUnmarshaller), UnmarshalKey("mode", r.mode, modes),
      UnmarshalOptionalKey("maxEventSize", r.maxEventSize, IntUnmarshaller<int64_t>),
      UnmarshalOptionalKey("receiveBufferSize", r.receiveBufferSize, receiveBufferSize),
      UnmarshalDefaultKey("strict", r.strict, BoolUnmarshaller, d.syslogStrict),
      UnmarshalDefaultKey("supportsOctetCounting", r.supportsOctetCounting, BoolUnmarshaller,
                          d.syslogSupportsOctetCounting),
      UnmarshalOptionalKey("nonTransparentFramingTrailer", r.nonTransparentFramingTrailer, trailer),
      UnmarshalOptionalKey("workers", r.workers, IntUnmarshaller<int64_t>),
      UnmarshalOptionalKey("joining", r.joining, UnmarshalSourceSyslogUDPJoining));
  return {std::move(r), state.Finalize()};
}

// Reads a syslog TLS source. It does not take `mode`, `workers`, `joining` or
// `supportsOctetCounting`, so these plain syslog keys are reported as invalid fields here.
// Certificate and key file are both required.
Result<SourceSyslogTLS> unmarshalSourceSyslogTLS(UnmarshalMapState& state, CommonSource common) {
  static const auto receiveBufferSize = ReceiveBufferSize();
  static const auto trailer = FramingTrailer();
  const SourceLeafDefaults& d = SourceLeafDefaultValues();
  // This call is why no source of this type may appear in the literals from which the record
  // defaults are computed.
  const SourceRecordDefaults& records = SourceRecordDefaultValues();
  SourceSyslogTLS r;
  r.common = std::move(common);
  // Leaving out `tls` gives the same record as writing `tls: {}`, since the default was read from
  // that empty mapping: versions 1_2 to 1_3. Leaving out `clientAuthentication` selects "none".
  // `strict` shares its default, false, with plain syslog, but the port has its own, 6514.
  state.Unmarshal(
      UnmarshalDefaultKey("port", r.port, IntUnmarshaller<int64_t>, d.syslogTLSPort),
      UnmarshalOptionalKey("bind", r.bind, StringUnmarshaller),
      UnmarshalKey("certificateFile", r.certificateFile, StringUnmarshaller),
      UnmarshalKey("keyFile", r.keyFile, StringUnmarshaller),
      UnmarshalDefaultKey("clientAuthentication", r.clientAuthentication,
                          UnmarshalSourceSyslogTLSClientAuthentication, records.clientAuthentication),
      UnmarshalDefaultKey("tls", r.tls, UnmarshalServerTLS, records.serverTLS),
      UnmarshalOptionalKey("maxEventSize", r.maxEventSize, IntUnmarshaller<int64_t>),
      UnmarshalOptionalKey("receiveBufferSize", r.receiveBufferSize, receiveBufferSize),
      UnmarshalDefaultKey("strict", r.strict, BoolUnmarshaller, d.syslogStrict),
      UnmarshalOptionalKey("nonTransparentFramingTrailer", r.nonTransparentFramingTrailer, trailer));
  return {std::move(r), state.Finalize()};
}

}  // namespace pivra::config
