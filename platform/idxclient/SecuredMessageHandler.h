// SecuredMessageHandler turns a secured browse request (databrowse::SecuredBrowseRequest) into
// the regular request it secures. A secured request carries that regular request whole, and its
// header names what the sender decided for this copy: the session block, the worker id, the
// database, the mark of a part of a fan-out and the additional flags. The conversion applies the
// header over the carried request; a field the header leaves unset keeps the request's own value.
//
// Stateless; safe from any thread.
#pragma once

class KeskMessageBase;

namespace I2 {

class SecuredMessageHandler {
public:
    // A new databrowse::BrowseRequest (the caller owns it) made of message, a secured browse
    // request; null when message is of another class or carries no browse request.
    static KeskMessageBase* convertSecuredToRegularBrowse(const KeskMessageBase& message);
};

}  // namespace I2
