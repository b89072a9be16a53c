/*
 * Gives the abstract session interfaces their constructors, assignments and destructors out of
 * line. Each destructor is its class's first virtual function that is neither pure nor inline, so
 * under the Itanium C++ ABI its definition here also places the class's table in this object file.
 * Moving one into the header would change where that table is made.
 */
#include "compat/SessionInterfaces.h"

// The constructors and assignments copy nothing: an interface holds only its
// table pointers, which the constructors set and assignment leaves alone.

IConference::IConference() = default;
// Default-constructs the base, so nothing passes from the source object.
IConference::IConference(const IConference& other) : IRtReferenceControl() {}
IConference& IConference::operator=(const IConference& other) {
    return *this;
}
IConference::~IConference() = default;

IConferenceSink::IConferenceSink() = default;
IConferenceSink::IConferenceSink(const IConferenceSink& other) {}
IConferenceSink& IConferenceSink::operator=(const IConferenceSink& other) {
    return *this;
}
IConferenceSink::~IConferenceSink() = default;

IShareData::IShareData() = default;
IShareData::IShareData(const IShareData& other) {}
IShareData& IShareData::operator=(const IShareData& other) {
    return *this;
}
IShareData::~IShareData() = default;

ISessionClient::ISessionClient() = default;
// Both bases are default-constructed, and each brings its own table pointer, which is why this
// object has two.
ISessionClient::ISessionClient(const ISessionClient& other) : IRtReferenceControl(), IShareData() {}
ISessionClient& ISessionClient::operator=(const ISessionClient& other) {
    return *this;
}
ISessionClient::~ISessionClient() = default;

ISessionClientSink::ISessionClientSink() = default;
ISessionClientSink::ISessionClientSink(const ISessionClientSink& other) {}
ISessionClientSink& ISessionClientSink::operator=(const ISessionClientSink& other) {
    return *this;
}
ISessionClientSink::~ISessionClientSink() = default;

IServerProvider::IServerProvider() = default;
IServerProvider::IServerProvider(const IServerProvider& other) {}
IServerProvider& IServerProvider::operator=(const IServerProvider& other) {
    return *this;
}
IServerProvider::~IServerProvider() = default;
