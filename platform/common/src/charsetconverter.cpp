// Common::CharSetConverter: named character sets, wide text as wchar_t.
#include "common/charsetconverter.h"

#include <langinfo.h>
#include <locale.h>

#include <vector>

#include "iconvconversion.h"

namespace Common {

namespace {

// The converters one thread has opened, by source and target name. A thread
// asks for a few pairs (a packet's character set and the wide encoding, each
// way), so a short list searched in order is enough.
class ThreadConverters {
 public:
  ~ThreadConverters() { gone = true; }

  CharSetConverter* find(const std::string& source, const std::string& target) {
    for (Entry& entry : entries_) {
      if (entry.target == target && entry.source == source) return entry.converter.get();
    }
    auto converter = std::make_unique<CharSetConverter>();
    if (!converter->open(source, target)) converter.reset();
    entries_.push_back(Entry{source, target, std::move(converter)});
    return entries_.back().converter.get();
  }

  // Set once the calling thread's list has been destroyed at its end.
  static thread_local bool gone;

 private:
  struct Entry {
    std::string source;
    std::string target;
    std::unique_ptr<CharSetConverter> converter;  // null: a name not accepted
  };
  std::vector<Entry> entries_;
};

thread_local bool ThreadConverters::gone = false;

}  // namespace

CharSetConverter::CharSetConverter() = default;

CharSetConverter::~CharSetConverter() = default;

bool CharSetConverter::open(const std::string& source, const std::string& target) {
  close();
  std::string from = IconvCharSetName(source);
  std::string to = IconvCharSetName(target);
  auto narrow = IconvConversion::Open(to, from);
  if (!narrow) return false;
  std::unique_ptr<IconvConversion> wideIn;
  std::unique_ptr<IconvConversion> wideOut;
  if (IsWideCharSetName(source)) {
    wideIn = IconvConversion::Open(to, kWideCharSet);
    if (!wideIn) return false;
  }
  if (IsWideCharSetName(target)) {
    wideOut = IconvConversion::Open(kWideCharSet, from);
    if (!wideOut) return false;
  }
  narrow_ = std::move(narrow);
  wideIn_ = std::move(wideIn);
  wideOut_ = std::move(wideOut);
  return true;
}

bool CharSetConverter::isOpen() const { return narrow_ != nullptr; }

void CharSetConverter::close() {
  narrow_.reset();
  wideIn_.reset();
  wideOut_.reset();
}

bool CharSetConverter::convert(const std::string& in, std::string& out, double factor) {
  out.clear();
  if (!narrow_) return false;
  if (factor <= 0 || factor > 16) factor = 1.0;
  std::size_t hint = static_cast<std::size_t>(static_cast<double>(in.size()) * factor) + 1;
  return narrow_->Run(in.data(), in.size(), out, hint) == IconvConversion::Result::kOk;
}

bool CharSetConverter::convert(const std::wstring& in, std::string& out, double factor) {
  out.clear();
  if (!wideIn_) return false;
  return wideIn_->FromWide(in, out, factor) == IconvConversion::Result::kOk;
}

bool CharSetConverter::convert(const std::string& in, std::wstring& out) {
  out.clear();
  if (!wideOut_) return false;
  return wideOut_->ToWide(in, out) == IconvConversion::Result::kOk;
}

bool CharSetConverter::getCurrentLocaleCharSet(std::string& name) {
  // The calling thread's locale when it has one of its own, else the global.
  locale_t current = uselocale(nullptr);
  const char* codeset =
      current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
  if (codeset == nullptr || *codeset == '\0') return false;
  name = codeset;
  return true;
}

CharSetConverter* CharSetConverter::ofThisThread(const std::string& source,
                                                 const std::string& target) {
  if (ThreadConverters::gone) return nullptr;
  static thread_local ThreadConverters converters;
  return converters.find(source, target);
}

}  // namespace Common
