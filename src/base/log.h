#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct KeyValue {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<KeyValue> fields;

  const std::string* field(std::string_view key) const;
};

// Receives every record that passes the filter. Called on the logging
// thread; must not log itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Filter: a record passes when its level is at most the target's level, the
// most specific configured prefix of the target deciding, else the default.
void set_default_level(Level level);
void set_target_level(std::string target_prefix, Level level);
void reset_filter();

// Cheap check made before any field is formatted.
bool enabled(Level level, std::string_view target);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

void emit(Level level, std::string_view target, std::string message, std::vector<KeyValue> fields = {});

// Collects records for tests while it lives; opens the filter to Trace.
class CaptureSink final : public Sink {
 public:
  CaptureSink();
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void write(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Sink> registered_;
};

}  // namespace kestrane::base::log

// Logs with lazy arguments: nothing after `target` is evaluated unless the
// record passes the filter. Fields are {"key", value-string} pairs.
#define KESTRANE_LOG(level, target, message, ...)                                        \
  do {                                                                                   \
    if (::kestrane::base::log::enabled((level), (target)))                               \
      ::kestrane::base::log::emit((level), (target), (message), {__VA_ARGS__});          \
  } while (false)

#define KLOG_ERROR(target, message, ...) KESTRANE_LOG(::kestrane::base::log::Level::Error, target, message, __VA_ARGS__)
#define KLOG_WARN(target, message, ...) KESTRANE_LOG(::kestrane::base::log::Level::Warn, target, message, __VA_ARGS__)
#define KLOG_INFO(target, message, ...) KESTRANE_LOG(::kestrane::base::log::Level::Info, target, message, __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) KESTRANE_LOG(::kestrane::base::log::Level::Debug, target, message, __VA_ARGS__)
#define KLOG_TRACE(target, message, ...) KESTRANE_LOG(::kestrane::base::log::Level::Trace, target, message, __VA_ARGS__)
