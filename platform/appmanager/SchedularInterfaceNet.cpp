/*
 * Keeps boolean task options in one static map under a mutex; a setter stores them per job and
 * option, and the getter turns a missing entry into false.
 */
#include "appmanager/SchedularInterfaceNet.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>
#include <utility>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct TaskOptions {
    Mutex mutex;
    // The option is held as its int value, so the pair orders without a comparison for the enum.
    std::map<std::pair<uint64_t, int>, bool> byJobAndOption GUARDED_BY(mutex);
};

TaskOptions& Registry() {
    static TaskOptions options;
    return options;
}

}  // namespace

int SchedularInterfaceNet::GetTaskOptionBoolean(uint64_t jobId, keskTaskOptions option, bool& value, void*) {
    TaskOptions& options = Registry();
    MutexLock lock(options.mutex);
    auto found = options.byJobAndOption.find({jobId, option});
    // The end test comes first because end() must not be dereferenced. An option stored as false
    // and one never stored give the same answer, value false and result 0.
    value = found != options.byJobAndOption.end() && found->second;
    return 0;
}

void SchedularInterfaceNet::SetTaskOptionBoolean(uint64_t jobId, keskTaskOptions option, bool value) {
    TaskOptions& options = Registry();
    MutexLock lock(options.mutex);
    options.byJobAndOption[{jobId, option}] = value;
}

void SchedularInterfaceNet::ClearTaskOptions() {
    TaskOptions& options = Registry();
    MutexLock lock(options.mutex);
    options.byJobAndOption.clear();
}
