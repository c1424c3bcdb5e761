// ViewAskedFor names the component that the write running on this thread plays into by name (a
// log of that view and component): only such a write may make anew a component that the
// database's properties list and its index file lacks. Every other road (an erase, a prune, a
// commit's updates of every component) meets the missing component as damage, so that nothing
// hides its loss behind a new, empty one.
//
// Thread rules: the name is the thread's own; a scope sets it for its length and puts back what
// was there before.
#pragma once

#include <string>

namespace I2 {

class ViewAskedFor {
public:
    // For the scope's length, the view and component of viewKey (MangleViewComponentId) are asked for.
    explicit ViewAskedFor(std::string viewKey);
    ~ViewAskedFor();
    ViewAskedFor(const ViewAskedFor&) = delete;
    ViewAskedFor& operator=(const ViewAskedFor&) = delete;

    // Whether a scope of this thread asks for viewKey.
    static bool IsAsked(const std::string& viewKey);

private:
    std::string m_before;
};

}  // namespace I2
