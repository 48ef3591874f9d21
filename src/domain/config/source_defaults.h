// The built-in defaults of the source keys, written as a user would write
// them in the file and read through the keys' own readers, once, when the
// process starts: a literal its reader refuses stops the process there
// (MustUnmarshal), so no configuration ever meets a default that its own
// reader would not accept.
//
// Leaf defaults (texts, numbers, lists, mappings) come first; the defaults of
// records and unions are read by readers that themselves use leaf defaults.
//
// Each accessor computes its values on first use and keeps them for the life
// of the process; InitSourceDefaults computes all of them and belongs to the
// start-up step that computes every default (InitDefaults, defaults.h), so
// that a faulty literal stops the process before any configuration is read.
//
// Thread-safety: call InitSourceDefaults before other threads run; afterwards
// any thread may call the accessors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/config/records.h"

namespace pivra::config {

struct SourceLeafDefaults {
  // file
  int64_t fingerprintBytes;
  std::vector<std::string> excludeExtensions;
  int64_t inactivityTimeout;
  // journald
  bool currentBootOnly;
  // cmd
  std::vector<std::string> cmdArgs;
  std::string cmdWorkingDir;
  int64_t cmdInterval;
  CmdOutputMode cmdOutputMode;
  // internal
  InternalPriority internalPriority;
  // syslog and syslog TLS
  int64_t syslogPort;
  int64_t syslogTLSPort;
  bool syslogStrict;
  bool syslogSupportsOctetCounting;
  std::string clientAuthenticationType;
  TLSVersion tlsMinVersion;
  TLSVersion tlsMaxVersion;
  // joining of Cisco ISE messages
  int64_t ciscoISEBufferSize;
  uint64_t ciscoISEWindowSize;
  int64_t ciscoISEEventLimit;
  // databases
  std::vector<std::string> databaseCACert;
  std::vector<std::string> databaseCAFile;
  int64_t databaseLimit;
  int64_t mysqlPort;
  int64_t postgresPort;
  int64_t sqlServerPort;
  int64_t oracleServerPort;
  std::map<std::string, std::string> databaseAdditionalColumns;
};

struct SourceRecordDefaults {
  SourceSyslogTLSClientAuthentication clientAuthentication;  // {type: none}
  ServerTLS serverTLS;                                       // {}
  std::map<std::string, Source> sources;                     // {}
};

void InitSourceDefaults();

const SourceLeafDefaults& SourceLeafDefaultValues();
const SourceRecordDefaults& SourceRecordDefaultValues();

}  // namespace pivra::config
