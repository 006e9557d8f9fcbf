// The one password rule of every form, the same as the cloud server's: at least 8 characters
// with letters and digits.
export const PASSWORD_MIN_LENGTH = 8;

export function isValidPassword(text: string | undefined | null): boolean {
  if (!text || text.length < PASSWORD_MIN_LENGTH) return false;
  return /\p{L}/u.test(text) && /\p{Nd}/u.test(text);
}

/** An Ant Design form rule with `message` shown when the rule fails (empty values pass). */
export function passwordRule(message: string) {
  return {
    validator: (_: unknown, value: string | undefined) =>
      !value || isValidPassword(value) ? Promise.resolve() : Promise.reject(new Error(message)),
  };
}
