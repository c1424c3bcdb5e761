/*
 * Keeps one key per thread; nested scopes restore the outer key as they end, and an empty key
 * never matches.
 */
#include "core/ViewAskedFor.h"

#include <utility>

namespace I2 {

namespace {

thread_local std::string t_asked;

}  // namespace

ViewAskedFor::ViewAskedFor(std::string viewKey) : m_before(std::exchange(t_asked, std::move(viewKey))) {}

ViewAskedFor::~ViewAskedFor() { t_asked = std::move(m_before); }

bool ViewAskedFor::IsAsked(const std::string& viewKey) { return !t_asked.empty() && t_asked == viewKey; }

}  // namespace I2
