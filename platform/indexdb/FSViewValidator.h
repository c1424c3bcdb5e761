// The validator of file-system views: runs the rules of FSViewRules.h over the view and keeps the
// rows that break them (DbViewValidator). Thread rules: DbViewValidator's.
#pragma once

#include "indexdb/DbViewValidator.h"

namespace I2 {

class FSView;

class FSViewValidator : public DbViewValidator {
public:
    // view: the first view to validate, or null to be given one by SetView.
    explicit FSViewValidator(FSView* view = nullptr);
    // 1001 when the view given is not a file-system view.
    KeskError Validate() override;
};

}  // namespace I2
