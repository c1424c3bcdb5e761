// Whether a restore request is a tapzo restore of whole volumes: its volume-restore option is set
// and its one browse path is the root ("/" or "\" once normalised with the application's path
// separator). Reads the request only; safe on any thread that owns the request.
#pragma once

namespace databrowse {
class BrowseRequest;
}

namespace I2 {

bool IsTapzoRestoreForVolumes(const databrowse::BrowseRequest& request, char separator);

// The request's volume-restore option (browse options index 39); 0 when unset.
long long GetVolumeRestoreOption(const databrowse::BrowseRequest& request);

}  // namespace I2
