// Every typed message class of the message table (MessageClasses.def): one class per entry,
// derived from KeskMessageBase through KeskTypedMessage, with a descriptor per field. The classes
// are generated into one header per namespace (messages/<Namespace>Messages.h); a file that uses
// the classes of one namespace includes that header alone, so that a change of another
// namespace's classes does not rebuild it.
#pragma once

#include "messages/AppMessages.h"
#include "messages/CommonMessages.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "messages/Kv7ContentIndexingMessages.h"
#include "messages/databrowseMessages.h"
