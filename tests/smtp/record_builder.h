// A zeroed MessageRecord on the heap with bounded setters, for the SMTP tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "store/records.h"

namespace vtest {

class RecordBuilder {
 public:
  RecordBuilder() : m_record(std::make_unique<MessageRecord>()) {}

  // Copies `text` into the field, cut to leave room for its NUL.
  template <size_t N>
  RecordBuilder& Set(char (MessageRecord::*field)[N], std::string_view text) {
    char* dst = m_record.get()->*field;
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, N - n);
    return *this;
  }
  MessageRecord& Record() { return *m_record; }

 private:
  std::unique_ptr<MessageRecord> m_record;
};

}  // namespace vtest
