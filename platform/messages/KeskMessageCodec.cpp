/*
 * Gives the message's XML and binary operations bodies that do no work: the int-returning ones
 * answer 1, a failure, and leave their arguments untouched, and AsString returns an empty string.
 */
#include "messages/KeskMessageBase.h"

int KeskMessageBase::serialize(std::string&, bool, KeskError*) const { return 1; }
int KeskMessageBase::unserialize(const std::string&, KeskError*) { return 1; }
int KeskMessageBase::readXmlFromFile(const std::string&, KeskError*) { return 1; }
int KeskMessageBase::writeXmlToFile(const std::string&, KeskError*) const { return 1; }
std::string KeskMessageBase::AsString() const { return ""; }
int KeskMessageBase::SerializeBinary(std::string&) const { return 1; }
int KeskMessageBase::UnserializeBinary(const char*, size_t, KeskError*) { return 1; }
int KeskMessageBase::UnserializeBinary(BinaryBuffer&, KeskError*) { return 1; }
