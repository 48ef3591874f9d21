// The fields of every configuration record, in declaration order, for code
// that walks records generically (the difference tree, the text forms).
//
// Kept out of records.h: Boost.Describe costs every includer compile time,
// and only a few files walk records. Each record's list is checked against
// the record itself (record_text.cpp), so a field added to a record but not
// here fails the build instead of being silently left out of a comparison.
//
// Thread-safety: compile-time descriptions only.
#pragma once

#include <boost/describe/class.hpp>

#include "domain/config/records.h"

namespace pivra::config {

// The empty second argument is the list of base classes: these records share fields by holding a
// member such as common, not by inheriting, so a walker meets the shared part as one nested record
// and has to descend into it. For example, HTTPSink lists tls as a single field, and insecure,
// caCert and caFile are reached through the entry for TLS. Records with no fields, such as
// CommonTransform, still need an entry, because an undescribed type cannot be walked at all. Boost
// finds descriptions by argument-dependent lookup, so they must stay in the records' own
// namespace. Descriptor names are the C++ spellings, so namespace_ keeps its underscore.
BOOST_DESCRIBE_STRUCT(TLS, (), (insecure, caCert, caFile))

BOOST_DESCRIBE_STRUCT(CommonQueue, (), (fullAction))
BOOST_DESCRIBE_STRUCT(QueueMemory, (), (common, flushTimeOutInMillisecond, maxLimitInMB))
BOOST_DESCRIBE_STRUCT(QueueDisk, (), (common, storageDir, maxLimitInMB))
BOOST_DESCRIBE_STRUCT(QueueNop, (), (common))

BOOST_DESCRIBE_STRUCT(CommonSink, (), (queue, workers, maxEventSize, maxBatchSize))
BOOST_DESCRIBE_STRUCT(HTTPSink, (), (url, token, proxy, tls, compression, compressionLevel))
BOOST_DESCRIBE_STRUCT(SinkPivra, (), (common, httpSink))
BOOST_DESCRIBE_STRUCT(SinkTessary, (), (common, httpSink))
BOOST_DESCRIBE_STRUCT(SinkHec, (), (common, httpSink, source, index))
BOOST_DESCRIBE_STRUCT(SinkLoopback, (), (common))

BOOST_DESCRIBE_STRUCT(CommonTransform, (), ())
BOOST_DESCRIBE_STRUCT(TransformRegexFilter, (), (common, field, pattern, mode))
BOOST_DESCRIBE_STRUCT(TransformStaticFields, (), (common, fields))
BOOST_DESCRIBE_STRUCT(KubernetesKVFilter, (), (include, exclude))
BOOST_DESCRIBE_STRUCT(KubernetesLabels, (), (kubernetesKVFilter, prefix))
BOOST_DESCRIBE_STRUCT(KubernetesAnnotations, (), (kubernetesKVFilter, prefix))
BOOST_DESCRIBE_STRUCT(KubernetesFields, (),
                      (prefix, image, imageHash, containerName, containerID, nodeName, namespace_, podName, podID))
BOOST_DESCRIBE_STRUCT(TransformKubernetes, (), (common, prefix, labels, annotations, fields))

BOOST_DESCRIBE_STRUCT(CommonSource, (), (sink, parser, transforms))
BOOST_DESCRIBE_STRUCT(SourceFile, (),
                      (common, include, exclude, fingerprintBytes, multiLineBeginsWith, multiLineContinuesWith,
                       multiLineEndsWith, excludeExtensions, inactivityTimeout, encoding))
BOOST_DESCRIBE_STRUCT(SourceCmd, (), (common, cmd, args, workingDir, interval, mode, env, outputMode))
BOOST_DESCRIBE_STRUCT(CommonSourceSyslogUDPJoining, (), ())
BOOST_DESCRIBE_STRUCT(SourceSyslogUDPJoiningCiscoISE, (), (common, bufferSize, windowSize, eventLimit, regex))
BOOST_DESCRIBE_STRUCT(SourceSyslog, (),
                      (common, port, bind, mode, maxEventSize, receiveBufferSize, strict, supportsOctetCounting,
                       nonTransparentFramingTrailer, workers, joining))
BOOST_DESCRIBE_STRUCT(CommonSourceSyslogTLSClientAuthentication, (), ())
BOOST_DESCRIBE_STRUCT(SourceSyslogTLSClientAuthenticationNone, (), (common))
BOOST_DESCRIBE_STRUCT(SourceSyslogTLSClientAuthenticationCA, (), (common, caFile))
BOOST_DESCRIBE_STRUCT(SourceSyslogTLSClientAuthenticationFingerprint, (), (common, fingerprints))
BOOST_DESCRIBE_STRUCT(ServerTLS, (), (ciphers, minVersion, maxVersion))
BOOST_DESCRIBE_STRUCT(SourceSyslogTLS, (),
                      (common, port, bind, certificateFile, keyFile, clientAuthentication, tls, maxEventSize,
                       receiveBufferSize, strict, nonTransparentFramingTrailer))
BOOST_DESCRIBE_STRUCT(SourceJournald, (), (common, directory, includeUnits, excludeUnits, currentBootOnly))
BOOST_DESCRIBE_STRUCT(SourceInternal, (), (common, from, priority))

BOOST_DESCRIBE_STRUCT(CommonDatabaseQuery, (), ())
BOOST_DESCRIBE_STRUCT(DatabaseQueryBuilder, (), (common, table, keyColumn, messageColumn, additionalColumns))
BOOST_DESCRIBE_STRUCT(DatabaseQueryCustom, (), (common, selectQuery, keyColumn, messageColumn, additionalColumns))
BOOST_DESCRIBE_STRUCT(SourceDatabaseAuthentication, (),
                      (username, password, caCert, caFile, clientCertFile, clientKeyFile))
BOOST_DESCRIBE_STRUCT(SourceDatabaseCommon, (), (startFrom, limit, query))
BOOST_DESCRIBE_STRUCT(SourceMySQL, (),
                      (common, sourceDatabaseAuthentication, sourceDatabaseCommon, hostname, port, database))
BOOST_DESCRIBE_STRUCT(SourcePostgres, (),
                      (common, sourceDatabaseAuthentication, sourceDatabaseCommon, hostname, port, database))
BOOST_DESCRIBE_STRUCT(SourceSQLServer, (),
                      (common, sourceDatabaseAuthentication, sourceDatabaseCommon, hostname, port, database))
BOOST_DESCRIBE_STRUCT(SourceOracleServer, (), (hostname, port))
BOOST_DESCRIBE_STRUCT(SourceOracle, (),
                      (common, sourceDatabaseAuthentication, sourceDatabaseCommon, servers, serviceName, database))

BOOST_DESCRIBE_STRUCT(CommonFleetManagement, (), ())
BOOST_DESCRIBE_STRUCT(AutoEnrollment, (), (enrollmentToken, ephemeralTimeoutHours))
BOOST_DESCRIBE_STRUCT(Label, (), (name, value))
BOOST_DESCRIBE_STRUCT(FleetManagementFull, (),
                      (common, url, proxy, tls, autoEnrollment, labels, metricsCompression))
BOOST_DESCRIBE_STRUCT(FleetManagementLocalConfig, (),
                      (common, url, proxy, tls, autoEnrollment, labels, metricsCompression))
BOOST_DESCRIBE_STRUCT(FleetManagementLegacy, (), (common, url, proxy, tls, token))
BOOST_DESCRIBE_STRUCT(FleetManagementNone, (), (common))

BOOST_DESCRIBE_STRUCT(CommonLocalAPIListener, (), ())
BOOST_DESCRIBE_STRUCT(LocalAPIListenerAuto, (), (common))
BOOST_DESCRIBE_STRUCT(LocalAPIListenerUnix, (), (common, path, perm))
BOOST_DESCRIBE_STRUCT(LocalAPIListenerTCP, (), (common, bind))

BOOST_DESCRIBE_STRUCT(Settings, (), (maxEventSize, maxBatchSize))
BOOST_DESCRIBE_STRUCT(Flags, (), (allowInsecureHTTP, allowRemoteCMD))
BOOST_DESCRIBE_STRUCT(LocalAPI, (), (listener, enabled))
BOOST_DESCRIBE_STRUCT(StaticConfig, (), (fleetManagement, logLevel, dataDirectory, flags, experimental, api))
BOOST_DESCRIBE_STRUCT(PipelineConfig, (), (sources, sinks, settings))
BOOST_DESCRIBE_STRUCT(Config, (), (staticConfig, pipelineConfig))
}  // namespace pivra::config
