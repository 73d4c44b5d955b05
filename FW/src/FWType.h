// Value types of settings: text (FWString) and nullable scalars
// (FWVariable<T>), both convertible to and from text, and the free
// conversion functions that give the text form of the scalar types.
#ifndef FW_FWTYPE_H
#define FW_FWTYPE_H

#include <string>

// A setting's value: knows whether it holds one and converts itself to and
// from text.
class FWBaseType {
 public:
  virtual ~FWBaseType() = default;
  virtual void Clear() = 0;
  virtual FWBaseType* Clone() const = 0;
  virtual std::string GetAsString() const = 0;
  virtual bool IsNull() const = 0;
  virtual void SetFromString(const std::string& text) = 0;
};

// Text form of the scalar types, through the registry's string utilities.
std::string FWVariableAsString(bool value);
std::string FWVariableAsString(double value);
std::string FWVariableAsString(int value);
// A time in seconds since the epoch, local time.
std::string FWVariableAsString(long value);
void FWVariableFromString(bool& value, const std::string& text);
void FWVariableFromString(double& value, const std::string& text);
void FWVariableFromString(int& value, const std::string& text);
void FWVariableFromString(long& value, const std::string& text);

// A scalar that may hold no value (null).
template <class T>
class FWVariable : public FWBaseType {
 public:
  FWVariable() = default;
  FWVariable(const T& value) : null(false), value(value) {}

  // Leaves the value field as it is; only the null flag changes.
  void Clear() override { null = true; }
  FWVariable* Clone() const override { return new FWVariable(*this); }
  std::string GetAsString() const override {
    return null ? std::string() : FWVariableAsString(value);
  }
  bool IsNull() const override { return null; }
  // An empty text makes the variable null.
  void SetFromString(const std::string& text) override {
    if (text.empty()) {
      null = true;
      return;
    }
    null = false;
    FWVariableFromString(value, text);
  }

  // Meaningless while IsNull().
  const T& GetValue() const { return value; }
  void SetValue(const T& newValue) {
    value = newValue;
    null = false;
  }
  FWVariable& operator=(const T& newValue) {
    SetValue(newValue);
    return *this;
  }

  // Two null variables are equal whatever their value fields hold.
  bool operator!=(const FWVariable& o) const {
    if (null && o.null) return false;
    if (null != o.null) return true;
    return value != o.value;
  }
  bool operator==(const FWVariable& o) const { return !(*this != o); }

 private:
  bool null = true;
  T value = T();
};

// A text value that is also a string; empty means null.
class FWString : public FWBaseType, public std::string {
 public:
  FWString() = default;
  FWString(const std::string& text) : std::string(text) {}
  FWString(const char* text) : std::string(text) {}
  FWString(const FWString&) = default;
  FWString& operator=(const FWString&) = default;
  FWString& operator=(const std::string& text) {
    std::string::operator=(text);
    return *this;
  }
  FWString& operator=(const char* text) {
    std::string::operator=(text);
    return *this;
  }

  void Clear() override { clear(); }
  FWString* Clone() const override { return new FWString(*this); }
  std::string GetAsString() const override { return *this; }
  bool IsNull() const override { return empty(); }
  void SetFromString(const std::string& text) override { std::string::operator=(text); }
};

#endif  // FW_FWTYPE_H
