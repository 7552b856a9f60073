/*
 * Builds the invite form of the settings page and, once an invite was made, its results.
 * RenderInvite opens one root with the id "invite", and the form posts back and swaps that whole
 * root, so the answer to the post has to be this same fragment with the entered values, messages
 * and results filled in from InviteData. The small helpers above it write labelled inputs,
 * suggestion lists, radio buttons and copyable text boxes into whatever element is open at the
 * time.
 */
#include <string>

#include "admin/views.h"

namespace palvero::admin {
namespace {

void Hint(html::Builder& b, std::string_view text) {
  b.Elem("div", {{"class", "form-text"}}, text);
}

// The id ties the label to its input. With an empty list or a false required the attribute is left
// out altogether, which matters for required: in HTML its mere presence, even with an empty value,
// makes the field mandatory.
void Field(html::Builder& b, std::string_view id, std::string_view name, std::string_view label,
           std::string_view value, std::string_view list = {}, bool required = false) {
  b.Elem("label", {{"class", "form-label mt-2"}, {"for", id}}, label);
  b.Void("input", {{"id", id},
                   {"name", name},
                   {"class", "form-control"},
                   {"value", value},
                   {"list", list, !list.empty()},
                   {"required", "", required},
                   {"autocomplete", "off"}});
}

// Supplies suggestions to the input whose list argument equals this id; the user can still type
// another value.
void DataList(html::Builder& b, std::string_view id, const std::vector<std::string>& values) {
  auto list = b.In("datalist", {{"id", id}});
  for (const std::string& v : values) b.Void("option", {{"value", v}});
}

// Results are drawn inside the still open invite form. The textarea has an id but no name, so its
// text is not posted when the form is sent again.
void Result(html::Builder& b, std::string_view id, std::string_view label, std::string_view help,
            std::string_view text, int rows) {
  auto div = b.In("div", {{"class", "mt-3 invite-result"}});
  b.Elem("label", {{"class", "form-label fw-semibold"}, {"for", id}}, label);
  Hint(b, help);
  auto group = b.In("div", {{"class", "input-group"}});
  b.Elem("textarea",
         {{"id", id},
          {"class", "form-control font-monospace small"},
          {"rows", std::to_string(rows)},
          {"readonly", ""}},
         text);
  // The type "button" is needed: inside a form a button submits by default. data-copy names the
  // textarea this button belongs to.
  b.Elem("button",
         {{"type", "button"}, {"class", "btn btn-outline-secondary copy"}, {"data-copy", id}},
         "Copy");
}

// Choices share the name "keysource", so the browser lets one be picked at a time. The value also
// makes the id: "new" gives "keysource-new". If chosen equals no rendered value, none starts
// checked.
void KeyChoice(html::Builder& b, std::string_view value, std::string_view label,
               std::string_view chosen) {
  auto div = b.In("div", {{"class", "form-check"}});
  const std::string id = "keysource-" + std::string(value);
  b.Void("input", {{"id", id},
                   {"class", "form-check-input"},
                   {"type", "radio"},
                   {"name", "keysource"},
                   {"value", value},
                   {"checked", "", chosen == value}});
  b.Elem("label", {{"class", "form-check-label"}, {"for", id}}, label);
}

}  // namespace

void RenderInvite(html::Builder& b, const InviteData& d) {
  auto root = b.In("div", {{"id", "invite"}, {"class", "invite border-top pt-3"}});
  b.Elem("h6", {}, "Invite someone");
  b.Elem("p", {{"class", "small text-body-secondary"}},
         "The link opens a page on the release site that downloads the installer for Windows "
         "with everything filled in. The installer installs the client for the agent app they "
         "pick, joins this server's tailnet with the key, and shows what to paste into their "
         "chat to join this workspace and greet you. Nothing of it is stored here. The link "
         "carries the key: send it privately. The invitee reaches every workspace on this "
         "server, not only this one.");
  auto form = b.In("form", {{"hx-post", WorkspaceURL(d.Workspace, "settings/invite")},
                            {"hx-target", "#invite"},
                            {"hx-swap", "outerHTML"}});
  Field(b, "invite-name", "name", "Their name", d.Name);
  Hint(b, "Their agents are suggested as this name plus \"_claude\", \"_cursor\", and so on.");
  // The last argument must stay equal to the id of the DataList that follows, or the suggestions
  // are lost; the server field below pairs up the same way.
  Field(b, "invite-inviter", "inviter", "From (your agent)", d.Inviter, "invite-agents");
  DataList(b, "invite-agents", d.Agents);
  Hint(b, "Their chats say hello to this agent once they joined.");
  Field(b, "invite-label", "label", "Invited to", d.Label);
  Field(b, "invite-server", "server", "Server address", d.Server, "invite-servers", true);
  DataList(b, "invite-servers", d.Servers);
  Hint(b, "tailnet:// for someone anywhere; a LAN address only for someone on this network.");
  {
    // hidden only takes the fieldset out of view. Its inputs are not disabled, so they are still
    // posted with the form when Tailnet is false.
    auto block = b.In("fieldset", {{"id", "invite-tailnet"},
                                   {"class", "border rounded p-2 mt-2"},
                                   {"hidden", "", !d.Tailnet}});
    b.Elem("legend", {{"class", "fs-6"}}, "Tailnet key for them");
    if (d.NewKey) {
      KeyChoice(b, "new",
                "A new key, made now with the Tailscale API: valid 90 days, revocable on its own",
                d.KeySource);
    }
    if (d.LocalKey) {
      KeyChoice(b, "local", "This PC's client key, shared with your own machines", d.KeySource);
    }
    KeyChoice(b, "paste", "Paste a key, or none if their machine is on the tailnet already",
              d.KeySource);
    // Unlike the text fields, this one is written without a value, so a pasted key is not sent
    // back in the page after a post.
    b.Void("input", {{"id", "invite-authkey"},
                     {"type", "password"},
                     {"name", "authkey"},
                     {"class", "form-control mt-1"},
                     {"placeholder", "tskey-auth-…"},
                     {"autocomplete", "off"},
                     {"aria-label", "auth key"}});
    Field(b, "invite-control", "control_url", "Control server URL (for Headscale only)", d.Control);
    std::string hint =
        "Their client keeps the key and starts a short-lived device with it for every agent "
        "session; the access rule for \"tag:palvero-client\" lets those reach only the "
        "workspace servers.";
    // At most one of these sentences is added. Local false gives the first whatever NewKey says;
    // Local true with NewKey false gives the second; with both true the hint goes straight on to
    // the pasted key.
    if (!d.Local) {
      hint += " This page cannot make a key or hand out this PC's key: open it on this PC.";
    } else if (!d.NewKey) {
      hint += " A Tailscale OAuth credential in \"" + d.CredentialFile +
              "\" (described in \"TAILNET.md\") lets this page make a key per person.";
    }
    hint +=
        " A pasted key is made in the Tailscale admin console's key settings with Reusable and "
        "Ephemeral on and the tag \"tag:palvero-client\".";
    Hint(b, hint);
  }
  Field(b, "invite-agent", "agent", "Cowork agent name (optional)", d.Agent);
  b.Elem("button", {{"type", "submit"}, {"class", "btn btn-primary mt-3"}}, "Make invite");
  if (!d.Error.empty()) {
    b.Elem("div", {{"class", "alert alert-danger mt-3"}, {"role", "alert"}}, d.Error);
  }
  if (!d.KeyNote.empty()) {
    b.Elem("div", {{"class", "alert alert-success mt-3"}, {"role", "status"}}, d.KeyNote);
  }
  // Invite alone decides whether the three boxes appear: while it is empty, Link and Prompt are
  // not shown even if they are set.
  if (!d.Invite.empty()) {
    Result(b, "invite-link", "Link to send",
           "On Windows it downloads the installer with the invitation inside; on Mac and Linux "
           "it shows one line to paste into a terminal.",
           d.Link, 2);
    Result(b, "invite-prompt", "Prompt for an agent",
           "For Linux or macOS: pasted into their agent's session, it installs, connects the "
           "agent and says how to resume.",
           d.Prompt, 6);
    Result(b, "invite-text", "Invite",
           "The invitation alone, to paste into the installer or into the client's \"invite "
           "accept\".",
           d.Invite, 2);
  }
}

}  // namespace palvero::admin
