// Query records for the dialects' query-text tests: a builder over a table
// (message column "msg") and a custom query (key "id", message "msg").
#pragma once

#include <map>
#include <string>

#include "domain/config/records.h"

namespace pivra::databases::testing {

inline config::DatabaseQuery BuilderQuery(std::string table, std::string key = "id",
                                          std::map<std::string, std::string> additional = {}) {
  return config::DatabaseQueryBuilder{.common = {},
                                      .table = std::move(table),
                                      .keyColumn = std::move(key),
                                      .messageColumn = "msg",
                                      .additionalColumns = std::move(additional)};
}

inline config::DatabaseQuery CustomQuery(std::string text) {
  return config::DatabaseQueryCustom{
      .common = {}, .selectQuery = std::move(text), .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
}

}  // namespace pivra::databases::testing
