// Signing out, in one place: the logout notice to the server, the notification socket closed,
// the periodic synchronisation stopped, the cloud client's tokens and the store's sign-in cleared.
// The expired-login path of the cloud client ends the same way.
import { apiClient } from './api/client';
import { resetReach } from './api/reachability';
import { cloudSocket } from './api/socket';
import { DEFAULT_API_URL, useAppStore } from './store';
import { syncService } from './sync/SyncService';

/** The logout notice to the server: fire and forget, outside the client's retries and refresh. */
function sendLogoutNotice(apiUrl: string, token: string): void {
  const base = (apiUrl.trim() || DEFAULT_API_URL).replace(/\/+$/, '');
  try {
    fetch(`${base}/api/v1/auth/logout`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ access_token: token }),
    }).catch(() => undefined);
  } catch {
    // No network layer at all: nothing to tell the server.
  }
}

export function signOut(): void {
  const { token, settings, clearSession } = useAppStore.getState();
  if (token) sendLogoutNotice(settings.apiUrl, token);
  cloudSocket.disconnect();
  syncService.stopAutoSync();
  apiClient.setToken(null, null);
  clearSession();
  resetReach();
}

apiClient.signOut = signOut;
