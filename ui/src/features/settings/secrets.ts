// The trading password's protection at rest, done by the program: the page hands the clear text
// to a native command and stores only what comes back.
import { invokeCommand } from '../../lib/bridge';
import { LocalDbClient } from '../../lib/native/localStore';
import type { SecretBox, SettingsTable } from './settingsModel';

export const secretBox: SecretBox = {
  protect: (text) => invokeCommand<string>('protect_secret', { text }),
  unprotect: (text) => invokeCommand<string>('unprotect_secret', { text }),
};

export const settingsTable: SettingsTable = {
  get: (key) => LocalDbClient.getSetting(key),
  set: (key, value) => LocalDbClient.setSetting(key, value),
};
