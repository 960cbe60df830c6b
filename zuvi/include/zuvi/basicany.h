// ZUVI::BasicAny: the library's dynamically typed value.
//
// A BasicAny owns at most one value of one of nine kinds (none, bool, byte,
// short, int, 64-bit int, float, double, string), or a std::vector of such
// values, or a std::vector of BasicAny of the same form. Every value carries
// a one-byte type code: four times the kind for a single value, plus one for
// a vector (see AnyCode). There are two forms: AnyA over std::string and
// AnyW over std::wstring.
//
// The encodings use typeCode(), init() and get<T>(): a writer reads the code
// and the typed value; a reader calls init() with the code it read and fills
// the value through get<T>().
//
// A value is used by one thread at a time; copies are deep and independent.
#ifndef ZUVI_BASICANY_H_
#define ZUVI_BASICANY_H_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ZUVI {

// Type codes of single values; the code of a vector is the code of its
// element kind plus AnyCode::Vector (AnyCode::Vector alone: vector of values).
namespace AnyCode {
inline constexpr unsigned char Empty = 0;
inline constexpr unsigned char Vector = 1;
inline constexpr unsigned char Bool = 4;
inline constexpr unsigned char Byte = 8;
inline constexpr unsigned char Short = 12;
inline constexpr unsigned char Int = 16;
inline constexpr unsigned char Long = 20;
inline constexpr unsigned char Float = 24;
inline constexpr unsigned char Double = 28;
inline constexpr unsigned char String = 32;
}  // namespace AnyCode

// The string type of a form and what goes with it.
template <class S>
struct AnyTraits {
  using String = S;
  using Char = typename S::value_type;
  using Ostream = std::basic_ostream<Char>;
};

template <class S, class Traits = AnyTraits<S>>
class BasicAny;

namespace anydetail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// The code of value type T in the form over S; 0 when T is not one.
template <class T, class S, class Traits>
constexpr unsigned char codeOf() {
  if constexpr (std::is_same_v<T, bool>)
    return AnyCode::Bool;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return AnyCode::Byte;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return AnyCode::Short;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return AnyCode::Int;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return AnyCode::Long;
  else if constexpr (std::is_same_v<T, float>)
    return AnyCode::Float;
  else if constexpr (std::is_same_v<T, double>)
    return AnyCode::Double;
  else if constexpr (std::is_same_v<T, S>)
    return AnyCode::String;
  else if constexpr (std::is_same_v<T, std::vector<BasicAny<S, Traits>>>)
    return AnyCode::Vector;
  else if constexpr (IsVector<T>::value) {
    constexpr unsigned char element = codeOf<typename T::value_type, S, Traits>();
    return (element != 0 && element % 4 == 0) ? element + AnyCode::Vector : 0;
  } else {
    return 0;
  }
}

// The value type stored for a constructor argument of (decayed) type T.
template <class T, class S>
struct Stored {
  using type = T;
};
// long long is a distinct type from std::int64_t (long) on LP64 platforms.
template <class S>
struct Stored<long long, S> {
  using type = std::conditional_t<std::is_same_v<long long, std::int64_t>, long long, std::int64_t>;
};
template <class S>
struct Stored<std::vector<long long>, S> {
  using type = std::vector<typename Stored<long long, S>::type>;
};
// Zero-terminated texts of the form's character type.
template <class S>
struct Stored<const typename S::value_type*, S> {
  using type = S;
};
template <class S>
struct Stored<typename S::value_type*, S> {
  using type = S;
};

}  // namespace anydetail

template <class S, class Traits>
class BasicAny {
 public:
  using String = S;
  using Char = typename Traits::Char;
  using Ostream = typename Traits::Ostream;

  // The owned value behind a non-empty BasicAny.
  class PlaceHolder {
   public:
    virtual ~PlaceHolder() {}
    virtual const unsigned char& typeCode() const = 0;
    // A new holder with a deep copy of the value and the same code.
    virtual PlaceHolder* clone() const = 0;
    virtual void print(Ostream& out) const = 0;
    // Same code and equal value; false for a null `other`.
    virtual bool equals(const PlaceHolder* other) const = 0;
  };

  // The holder of one value type T (one of seventeen per form).
  template <class T>
  class Holder : public PlaceHolder {
   public:
    Holder(T v, unsigned char c) : value(std::move(v)), code(c) {}
    const unsigned char& typeCode() const override { return code; }
    PlaceHolder* clone() const override { return new Holder(value, code); }
    void print(Ostream& out) const override { printValue(out, value); }
    bool equals(const PlaceHolder* other) const override {
      if (other == nullptr || other->typeCode() != code) return false;
      // The code names exactly one value type, so the holder is a Holder<T>.
      // Floating-point kinds compare by IEEE rules (NaN != NaN, 0.0 == -0.0).
      return value == static_cast<const Holder*>(other)->value;
    }

    T value;
    unsigned char code;
  };

  // The code of value type T; 0 when T is not a value type of this form.
  template <class T>
  static constexpr unsigned char codeOf() {
    return anydetail::codeOf<T, S, Traits>();
  }

  // The empty value, code 0.
  BasicAny() noexcept : content_(nullptr) {}

  // A value of one of the value types, or of a type that stands for one:
  // long long (where it is not std::int64_t) and vectors of it make 64-bit
  // values; a zero-terminated text of the form's character type (a literal,
  // for instance) makes a string, a null text the empty value. A value of
  // any other type (for the wide form a narrow string, for instance) makes
  // the empty value; that constructor is explicit.
  template <class T, class N = typename anydetail::Stored<std::decay_t<T>, S>::type>
  requires(!std::is_same_v<std::decay_t<T>, BasicAny>) explicit(anydetail::codeOf<N, S, Traits>() ==
                                                                0) BasicAny(const T& value)
      : content_(nullptr) {
    if constexpr (codeOf<N>() != 0) {
      if constexpr (std::is_pointer_v<T>) {
        if (value == nullptr) return;
        content_ = new Holder<N>(N(value), codeOf<N>());
      } else if constexpr (anydetail::IsVector<N>::value && !std::is_same_v<std::decay_t<T>, N>) {
        content_ = new Holder<N>(N(value.begin(), value.end()), codeOf<N>());
      } else {
        content_ = new Holder<N>(N(value), codeOf<N>());
      }
    }
  }

  BasicAny(const BasicAny& other)
      : content_(other.content_ != nullptr ? other.content_->clone() : nullptr) {}
  BasicAny(BasicAny&& other) noexcept : content_(other.content_) { other.content_ = nullptr; }

  BasicAny& operator=(const BasicAny& other) {
    if (this != &other) {
      PlaceHolder* copy = other.content_ != nullptr ? other.content_->clone() : nullptr;
      delete content_;
      content_ = copy;
    }
    return *this;
  }
  BasicAny& operator=(BasicAny&& other) noexcept {
    if (this != &other) {
      delete content_;
      content_ = other.content_;
      other.content_ = nullptr;
    }
    return *this;
  }

  ~BasicAny() { delete content_; }

  // The code of the held value, 0 when empty.
  unsigned char typeCode() const { return content_ != nullptr ? content_->typeCode() : 0; }

  // Drops the current value and makes the default value of the kind that
  // `typeCode` names: false, 0, the empty string or an empty vector; code 0
  // leaves the value empty. Throws std::runtime_error "init with invalid
  // container type" when the low two bits are 2 or 3 and "init with invalid
  // primitive type" for a code above 33; the value is empty afterwards.
  void init(unsigned char typeCode) {
    const unsigned char code = typeCode;  // may refer into the value dropped below
    delete content_;
    content_ = nullptr;
    if ((code & 3) >= 2) throw std::runtime_error("init with invalid container type");
    if (code > AnyCode::String + AnyCode::Vector) {
      throw std::runtime_error("init with invalid primitive type");
    }
    content_ = makeDefault(code);
  }

  // The held value of type T (a value type of this form). Throws
  // std::bad_cast when the value is empty or holds another kind.
  template <class T>
  T& get() {
    return holderOf<T>()->value;
  }
  template <class T>
  const T& get() const {
    return const_cast<BasicAny*>(this)->holderOf<T>()->value;
  }

  // Equal when both are empty, or when both hold values of the same code
  // that compare equal by kind (IEEE equality for floating point).
  bool operator==(const BasicAny& other) const {
    if (content_ == nullptr || other.content_ == nullptr) {
      return content_ == other.content_;
    }
    return content_->equals(other.content_);
  }

  // Writes the value with the stream's own number formatting: numbers as
  // the stream writes them, a byte as its decimal number, a string as it is,
  // a vector as "(" elements separated by ", " ")". An empty value writes
  // nothing.
  void print(Ostream& out) const {
    if (content_ != nullptr) content_->print(out);
  }

 private:
  template <class T>
  Holder<T>* holderOf() {
    static_assert(codeOf<T>() != 0, "not a value type of this BasicAny form");
    if (content_ == nullptr || content_->typeCode() != codeOf<T>()) throw std::bad_cast();
    return static_cast<Holder<T>*>(content_);
  }

  template <class T>
  static PlaceHolder* makeHolder() {
    return new Holder<T>(T(), codeOf<T>());
  }

  // The default value of a valid code; null for code 0.
  static PlaceHolder* makeDefault(unsigned char code) {
    switch (code) {
      case AnyCode::Vector: return makeHolder<std::vector<BasicAny>>();
      case AnyCode::Bool: return makeHolder<bool>();
      case AnyCode::Bool + 1: return makeHolder<std::vector<bool>>();
      case AnyCode::Byte: return makeHolder<std::uint8_t>();
      case AnyCode::Byte + 1: return makeHolder<std::vector<std::uint8_t>>();
      case AnyCode::Short: return makeHolder<std::int16_t>();
      case AnyCode::Short + 1: return makeHolder<std::vector<std::int16_t>>();
      case AnyCode::Int: return makeHolder<std::int32_t>();
      case AnyCode::Int + 1: return makeHolder<std::vector<std::int32_t>>();
      case AnyCode::Long: return makeHolder<std::int64_t>();
      case AnyCode::Long + 1: return makeHolder<std::vector<std::int64_t>>();
      case AnyCode::Float: return makeHolder<float>();
      case AnyCode::Float + 1: return makeHolder<std::vector<float>>();
      case AnyCode::Double: return makeHolder<double>();
      case AnyCode::Double + 1: return makeHolder<std::vector<double>>();
      case AnyCode::String: return makeHolder<S>();
      case AnyCode::String + 1: return makeHolder<std::vector<S>>();
      default: return nullptr;
    }
  }

  static void printValue(Ostream& out, bool v) { out << v; }
  static void printValue(Ostream& out, std::uint8_t v) { out << static_cast<unsigned>(v); }
  static void printValue(Ostream& out, const BasicAny& v) { v.print(out); }
  template <class T>
  static void printValue(Ostream& out, const T& v) {
    out << v;
  }
  template <class E>
  static void printValue(Ostream& out, const std::vector<E>& v) {
    out << '(';
    const char* separator = "";
    for (typename std::vector<E>::const_reference e : v) {
      out << separator;
      printValue(out, e);
      separator = ", ";
    }
    out << ')';
  }

  PlaceHolder* content_;  // owned; null for the empty value
};

// The narrow form (std::string) and the wide form (std::wstring).
using AnyA = BasicAny<std::string, AnyTraits<std::string>>;
using AnyW = BasicAny<std::wstring, AnyTraits<std::wstring>>;

}  // namespace ZUVI

#endif  // ZUVI_BASICANY_H_
