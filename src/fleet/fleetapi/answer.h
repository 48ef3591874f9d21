// Reading the service's JSON answers straight into their records, event by
// event over the body already held: nothing of an answer is kept but the
// values of the keys asked for, and keys not asked for are skipped whatever
// they hold, at any depth. What the reading takes beyond the body is the
// parser's buffers of its current token (a string, or a run of brackets and
// commas), so an answer of any shape costs at most about three times its
// size in all.
//
// The rules are those of the lenient reading of a whole JSON value: a
// missing key or null leaves its field zero, a repeated key counts only at
// its last occurrence, a value of the wrong kind is an error that names the
// key and never quotes the value. A text the caller needs (StringField's
// Need) is the one exception: missing, null or, where asked, empty, it is an
// error that names the key. Errors are reported once the whole answer
// proved valid JSON, in the order the caller gave the fields. A list longer
// than its cap ends the reading at once with an error naming the cap.
//
// For this component's .cpp files. Fields are set up per reading and used by
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "x/error.h"

namespace pivra::fleetapi::detail {

// One value that is not an object or a list. `text` is the reader's buffer,
// which a field may move from.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kUnsigned, kFloat, kString } kind = kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string* text = nullptr;
};

// Where the value of one key, or of one list element, goes. Each Take or
// Open is a new occurrence: it first drops what an earlier one left.
class Field {
 public:
  // `kind` names what the value must be ("a string"), for the error.
  Field(std::string_view name, std::string_view kind) : name_(name), kind_(kind) {}
  virtual ~Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  std::string_view Name() const { return name_; }
  // Back to the state of a key never met: target zero, no error.
  void Clear() {
    err_ = {};
    Reset();
  }
  void Take(Scalar& v) {
    Clear();
    OnValue(v);
  }
  // An object (list false) or a list opens as the value: true to read what
  // it holds, false to skip it.
  bool Open(bool list) {
    Clear();
    return OnOpen(list);
  }
  // In an opened object: the field of member `key`, null to skip its value.
  virtual Field* Member(std::string_view) { return nullptr; }
  // In an opened list: the field of the next element, null to skip it;
  // null with `fatal` set ends the reading.
  virtual Field* Element(Error& /*fatal*/) { return nullptr; }
  // The opened object or list ended.
  virtual void Close() {}
  // The error of the last occurrence.
  virtual Error Err() const { return err_; }

 protected:
  virtual void Reset() = 0;
  virtual void OnValue(Scalar& v) = 0;
  virtual bool OnOpen(bool /*list*/) {
    Fail();
    return false;
  }
  // The value is of the wrong kind.
  void Fail();
  void Fail(Error err) { err_ = std::move(err); }
  const std::string_view name_;
  const std::string_view kind_;

 private:
  Error err_;
};

class StringField final : public Field {
 public:
  // What the answer must carry at the key for its use: anything (a missing
  // key reads as ""), a text ("" too), or a text that is not empty. A key
  // that is missing or null where a text is needed is an error naming it.
  enum class Need { kNothing, kText, kNonEmpty };
  StringField(std::string_view name, std::string& out, Need need = Need::kNothing)
      : Field(name, "a string"), out_(out), need_(need) {}
  Error Err() const override;

 private:
  void Reset() override {
    out_.clear();
    seen_ = false;
  }
  void OnValue(Scalar& v) override;
  std::string& out_;
  const Need need_;
  // The last occurrence was a text.
  bool seen_ = false;
};

class BoolField final : public Field {
 public:
  BoolField(std::string_view name, bool& out) : Field(name, "a boolean"), out_(out) {}

 private:
  void Reset() override { out_ = false; }
  void OnValue(Scalar& v) override;
  bool& out_;
};

// Integers only: 1.5 and 1e3 are refused, as is a value beyond int64.
class IntField final : public Field {
 public:
  IntField(std::string_view name, int64_t& out) : Field(name, "an integer"), out_(out) {}

 private:
  void Reset() override { out_ = 0; }
  void OnValue(Scalar& v) override;
  int64_t& out_;
};

// The fields of an object's members, in the order their errors are reported.
class Members {
 public:
  explicit Members(std::vector<Field*> fields) : fields_(std::move(fields)) {}
  Field* Find(std::string_view key) const;
  void Clear() const;
  Error FirstError() const;

 private:
  std::vector<Field*> fields_;
};

// An object of member fields; `present` tells whether the last occurrence
// was an object.
class ObjectField final : public Field {
 public:
  ObjectField(std::string_view name, std::vector<Field*> members, bool& present)
      : Field(name, "an object"), members_(std::move(members)), present_(present) {}
  Field* Member(std::string_view key) override { return members_.Find(key); }
  Error Err() const override;

 private:
  void Reset() override;
  void OnValue(Scalar& v) override;
  bool OnOpen(bool list) override;
  Members members_;
  bool& present_;
};

// A list of at most `cap` objects, each read into the same member fields;
// after each element `item` gives what it adds to `out` ("" for nothing).
// A null element adds nothing; any other that is not an object is an error.
// The first element in error is the list's error.
class ListField final : public Field {
 public:
  ListField(std::string_view name, size_t cap, std::vector<Field*> members, std::function<std::string_view()> item,
            std::vector<std::string>& out);
  Field* Element(Error& fatal) override;

 private:
  // One element, reported to its list.
  class Item final : public Field {
   public:
    explicit Item(ListField& list) : Field(list.name_, "an object"), list_(list) {}
    Field* Member(std::string_view key) override { return list_.members_.Find(key); }
    void Close() override;

   private:
    void Reset() override { list_.members_.Clear(); }
    void OnValue(Scalar& v) override;
    bool OnOpen(bool list) override;
    ListField& list_;
  };

  void Reset() override;
  void OnValue(Scalar& v) override;
  bool OnOpen(bool list) override;
  // The first failing element fails the list; later ones are skipped.
  void ElementFailed(Error err);

  const size_t cap_;
  Members members_;
  const std::function<std::string_view()> item_;
  std::vector<std::string>& out_;
  size_t count_ = 0;
  Item element_{*this};
};

// Reads `body`, an object or null, into `fields`, the answer's top-level
// keys. The error is the answer's decoding error ("could not decode answer:
// ...").
Error ReadAnswer(std::string_view body, std::vector<Field*> fields);

}  // namespace pivra::fleetapi::detail
