/*
 * Appends each accepted option to one static record, or hands back a stored refusal code in its
 * place; the public methods all reach that record through Record() and hold its mutex for their
 * whole body.
 */
#include "appmanager/App_MiscOptions.h"

#include "base/Mutex.h"

using I2::Mutex;
using I2::MutexLock;

namespace {

struct OptionRecord {
    Mutex mutex;
    std::vector<App_MiscOptions::Option> options GUARDED_BY(mutex);
    int refusal GUARDED_BY(mutex) = 0;
};

OptionRecord& Record() {
    static OptionRecord record;
    return record;
}

}  // namespace

int App_MiscOptions::setMiscOption(int64_t jobId, int optionType, int subType, int64_t clientId,
                                   const std::string& value, uint32_t orbinId, void*) {
    OptionRecord& record = Record();
    MutexLock lock(record.mutex);
    // Any non-zero refusal goes back unchanged, and it is tested before the append so that a
    // refused option leaves no trace.
    if (record.refusal != 0) return record.refusal;
    record.options.push_back(Option{jobId, optionType, subType, clientId, value, orbinId});
    return 0;
}

std::vector<App_MiscOptions::Option> App_MiscOptions::Recorded() {
    OptionRecord& record = Record();
    MutexLock lock(record.mutex);
    // The copy is made while the lock is still held, so the caller can read it freely as other
    // threads record.
    return record.options;
}

void App_MiscOptions::Clear() {
    OptionRecord& record = Record();
    MutexLock lock(record.mutex);
    record.options.clear();
    record.refusal = 0;
}

// Options recorded earlier stay; only later calls are affected.
void App_MiscOptions::SetRefusal(int result) {
    OptionRecord& record = Record();
    MutexLock lock(record.mutex);
    record.refusal = result;
}
