// Moves column reads into record fields, keeping the first failure; chained with && so the
// read stops at the first column that cannot be read.
#pragma once

#include <string>
#include <utility>

#include "db/local_db/database.hpp"

namespace quorvex::db::local_db::detail {

class RowReader {
 public:
  template <class T, class U>
  bool operator()(DbResult<T> read, U& field) {
    if (!read) {
      m_error = std::move(read.error());
      return false;
    }
    field = std::move(*read);
    return true;
  }

  std::string& error() { return m_error; }

 private:
  std::string m_error;
};

}  // namespace quorvex::db::local_db::detail
