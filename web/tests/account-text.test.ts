import { describe, expect, it } from "vitest";
import {
  account_display_name,
  account_initials,
  error_text,
  is_email_not_confirmed,
  map_auth_error,
  parse_deep_link_code,
} from "../src/settings/account/authText";

class AuthApiError extends Error {
  constructor(message: string, readonly code?: string) {
    super(message);
    this.name = "AuthApiError";
  }
}

const UNREACHABLE = "The sign-in service isn't responding. This is usually temporary — try again in a moment.";

describe("error_text", () => {
  it.each([
    ["a text", "Invalid login credentials", "Invalid login credentials"],
    ["an error object", new AuthApiError("User not found"), "AuthApiError User not found"],
    ["an error without name or message", Object.assign(new Error(""), { name: "" }), ""],
    ["an object with a message", { message: "Nope" }, "Nope"],
    ["an object with a blank message", { message: "  " }, "[object Object]"],
    ["a number", 42, "42"],
  ])("%s", (_, value, text) => expect(error_text(value)).toBe(text));
});

describe("map_auth_error", () => {
  it.each([
    ["Invalid login credentials", "Incorrect email or password."],
    [new AuthApiError("Invalid credentials"), "Incorrect email or password."],
    ["Email not confirmed", "Confirm your email before signing in. Check your inbox for the link."],
    [new AuthApiError("User already registered"), "An account with this email already exists. Sign in instead."],
    ["Token has expired or is invalid", "That code didn't work — it may have expired or already been used. Send a new one below."],
    ["For security purposes, you can only request this after 40 seconds.", "We just sent an email to this address. Wait a minute, then try again."],
    ["Error sending confirmation email", "We couldn't send the confirmation email. Try again in a minute, or contact support@voxkite.app."],
    ["Google sign-in timed out. Try Continue with Google again.", UNREACHABLE],
    [new TypeError("Failed to fetch"), UNREACHABLE],
    ["Request timed out.", UNREACHABLE],
    // No pattern: the text itself, without the class names in front.
    [new AuthApiError("Signups not allowed for this instance"), "Signups not allowed for this instance"],
    ["Error: Something odd", "Something odd"],
    ["error   AuthApiError: Weird", "Weird"],
    ["Errors happen", "Errors happen"],
    ["Sign-in failed (503).", "Sign-in failed (503)."],
  ])("%s", (error, shown) => expect(map_auth_error(error)).toBe(shown));

  it("knows an unconfirmed address by its code or its text", () => {
    expect(is_email_not_confirmed(new AuthApiError("whatever", "email_not_confirmed"))).toBe(true);
    expect(is_email_not_confirmed("Email not confirmed")).toBe(true);
    expect(is_email_not_confirmed("Invalid login credentials")).toBe(false);
  });
});

describe("names from an e-mail address", () => {
  it.each([
    ["ada.lovelace@example.com", "AL", "Ada Lovelace"],
    ["first.second-third+tag@x.io", "FS", "First Second Third Tag"],
    ["grace@example.com", "GR", "Grace"],
    ["@example.com", "?", "@example.com"],
    ["._-+@example.com", "._", "._-+@example.com"],
    ["x@example.com", "X", "X"],
  ])("%s", (email, initials, name) => {
    expect(account_initials(email)).toBe(initials);
    expect(account_display_name(email)).toBe(name);
  });

  it("has a question mark without an address", () => {
    expect(account_initials(null)).toBe("?");
    expect(account_initials("")).toBe("?");
  });
});

describe("parse_deep_link_code", () => {
  it.each([
    ["voxkite://auth?code=abcdefghijklmnop", "abcdefghijklmnop"],
    ["voxkite://auth/callback?code=%20abcdefghijklmnop%20", "abcdefghijklmnop"],
    ["voxkite://auth?code=%20abcdefghijklmno%20", null],
    ["https://voxkite.app/?code=abcdefghijklmnop", null],
    ["voxkite://auth", null],
    ["not a url", null],
    [42, null],
  ])("%s", (url, code) => expect(parse_deep_link_code(url)).toBe(code));
});
