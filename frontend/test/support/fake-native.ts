// A fake native side that speaks the page's bridge protocol (see NATIVE_BRIDGE.md). The same
// fake serves the jsdom unit tests (in-process transport) and the browser suite (Playwright
// transport, one page per window).
import type { HostMessage, Monitor, PageMessage, SerializableError } from "../../src/native";

export type ErrorForm = "serializable" | "text" | "none";

const TEXT_ERROR_COMMANDS = [
  "clear_native_shortcuts_command",
  "configure_native_shortcuts_command",
  "set_dictation_listening_command",
  "is_native_modifier_shortcut_registered_command",
  "register_native_modifier_shortcut_command",
  "remux_video_command",
  "start_native_dictation_command",
  "stop_native_dictation_command",
  "stop_screen_recording",
  "unregister_native_modifier_shortcut_command",
  "vantrel_analyze_video_command",
  "vantrel_refine_text_command",
  "vantrel_set_clipboard_text_command",
  "vantrel_try_paste_command",
  "get_files_metadata_command",
  "get_home_directory_command",
  "list_project_files_command",
  "detect_user_region_command",
];

const INFALLIBLE_COMMANDS = ["path_is_absolute_command", "sanitize_filename_command", "get_available_regions_command"];

const SERIALIZABLE_ERROR_COMMANDS = [
  "bootstrap_local_test_auth_token",
  "check_auth_status_and_exchange_token",
  "get_app_jwt",
  "get_user_info_with_app_jwt",
  "logout_auth0",
  "refresh_app_jwt_auth0",
  "set_app_jwt",
  "start_auth0_login_flow",
  "transcribe_audio_command",
  "fetch_runtime_ai_config",
  "get_default_task_configurations",
  "get_providers_with_models",
  "append_binary_file_raw_command",
  "append_to_log_file",
  "create_directory_command",
  "create_unique_filepath_command",
  "delete_file_command",
  "get_app_data_directory_command",
  "get_disk_space_command",
  "get_key_value_command",
  "get_state_head_command",
  "get_state_items_command",
  "get_temp_dir_command",
  "is_onboarding_completed_command",
  "log_client_error",
  "move_file_command",
  "normalize_path_command",
  "open_system_settings_section_command",
  "path_basename_command",
  "path_dirname_command",
  "path_extname_command",
  "path_join_command",
  "read_file_content_command",
  "set_key_value_command",
  "set_onboarding_completed_command",
  "write_file_content_command",
  "create_billing_portal_session_command",
  "create_credit_purchase_checkout_session_command",
  "download_invoice_pdf_command",
  "get_auto_top_off_settings_command",
  "get_billing_dashboard_data_command",
  "get_checkout_session_status_command",
  "get_credit_details_command",
  "get_credit_history_command",
  "get_credit_purchase_fee_tiers_command",
  "get_detailed_usage_with_summary_command",
  "get_payment_methods_command",
  "get_selected_server_url_command",
  "list_invoices_command",
  "reveal_file_in_explorer_command",
  "set_selected_server_url_command",
  "update_auto_top_off_settings_command",
  "verify_consent_command",
];

/** The program's own commands and the form in which each one's body fails. */
export const COMMAND_ERROR_FORMS: ReadonlyMap<string, ErrorForm> = new Map<string, ErrorForm>([
  ...TEXT_ERROR_COMMANDS.map((name) => [name, "text"] as const),
  ...INFALLIBLE_COMMANDS.map((name) => [name, "none"] as const),
  ...SERIALIZABLE_ERROR_COMMANDS.map((name) => [name, "serializable"] as const),
]);

/** Plug-in commands the "hud" window may not invoke. */
const HUD_DENIED_PREFIXES = [
  "plugin:webview|create_webview_window",
  "plugin:window|create",
  "plugin:os|",
  "plugin:updater|",
  "plugin:process|",
  "plugin:shell|",
  "plugin:http|",
  "plugin:dialog|",
  "plugin:notification|",
  "plugin:global-shortcut|",
  "plugin:fs|",
];

export function serializableError(code: string, message: string): SerializableError {
  return { code, message, details: null };
}

/** Thrown by a handler to reject the invocation with exactly this value. */
export class CommandFailure {
  constructor(readonly value: unknown) {}
}

const SETTINGS_COMMANDS = new Set(["get_key_value_command", "set_key_value_command"]);

/** The key (percent-encoded in "x-settings-key") and, for a write, the body as UTF-8 text. */
function rawSettingsArgs(cmd: string, raw: RawRequest): Record<string, unknown> | CommandFailure {
  const header = raw.headers["x-settings-key"];
  if (header === undefined) return new CommandFailure(serializableError("VALIDATION_ERROR", "Validation error: Missing x-settings-key header"));
  let key: string;
  try {
    key = decodeURIComponent(header);
  } catch {
    return new CommandFailure(serializableError("VALIDATION_ERROR", "Validation error: Invalid x-settings-key header"));
  }
  const form: Record<string, unknown> = {};
  if (raw.headers["x-state-base"] !== undefined) form.stateBase = raw.headers["x-state-base"];
  if (cmd === "get_key_value_command") return { key, ...form };
  if (raw.headers["x-state-edit"] !== undefined) form.stateEdit = true;
  try {
    return { key, value: new TextDecoder("utf-8", { fatal: true }).decode(raw.body), ...form };
  } catch {
    return new CommandFailure(serializableError("VALIDATION_ERROR", "Validation error: The value is not UTF-8 text"));
  }
}

/** The members of `state_v1` in their stored order, as the native document keeps them. */
const STATE_DOCUMENT_MEMBERS = [
  "version",
  "recordings",
  "selectedPath",
  "autoProcessOnStop",
  "preferences",
  "activeView",
  "voiceItems",
  "selectedVoiceId",
  "voicePreferences",
  "shortcutPreferences",
];
const STATE_LISTS = new Set(["recordings", "voiceItems"]);

/** A member as the native side keeps it: unknown (missing), left out (null), its text, or its items. */
type DocumentMember = null | string | string[];

/** The native side's copy of `state_v1` between the page's writes (db_utils/stored_state_document). */
interface StateDocument {
  id: string;
  seq: number;
  members: Map<string, DocumentMember>;
}

const NOT_THE_BASE = "Validation error: The stored state is not the base of this edit";

function documentOf(id: string, text: string | undefined, whole: boolean): StateDocument {
  const members = new Map<string, DocumentMember>();
  let parsed: unknown;
  try {
    parsed = text === undefined ? undefined : JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) {
    const object = parsed as Record<string, unknown>;
    for (const member of STATE_DOCUMENT_MEMBERS) {
      const value = object[member];
      if (STATE_LISTS.has(member) && Array.isArray(value)) members.set(member, value.map((item) => JSON.stringify(item)));
      else if (whole) members.set(member, value === undefined ? null : JSON.stringify(value));
    }
  }
  return { id, seq: 0, members };
}

function composedText(doc: StateDocument): string {
  const parts: string[] = [];
  for (const member of STATE_DOCUMENT_MEMBERS) {
    const value = doc.members.get(member);
    if (value === undefined) throw new CommandFailure(serializableError("VALIDATION_ERROR", `Validation error: Invalid state edit: the member \`${member}\` is not given`));
    if (value === null) continue;
    parts.push(`"${member}":${Array.isArray(value) ? `[${value.join(",")}]` : value}`);
  }
  return `{${parts.join(",")}}`;
}

/** The arguments of a command that takes them as a JSON object, in the raw body or as the JSON form's. */
function readArguments(args: Record<string, unknown>, context: HandlerContext): Record<string, unknown> {
  if (!context.raw) return args;
  const parsed: unknown = JSON.parse(new TextDecoder().decode(context.raw.body));
  return typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
}

export interface RawRequest {
  body: Uint8Array;
  headers: Record<string, string>;
}

export interface CallRecord {
  window: string;
  cmd: string;
  args: unknown;
  raw?: RawRequest;
}

export interface EmittedEvent {
  from: string;
  event: string;
  payload: unknown;
  /** Window label for `emit_to`, null for all windows. */
  target: string | null;
}

export interface HandlerContext {
  window: string;
  raw?: RawRequest;
}

export type Handler = (args: Record<string, unknown>, context: HandlerContext) => unknown;

export interface FakeWindow {
  label: string;
  url: string;
  options: Record<string, unknown>;
  visible: boolean;
  position: { x: number; y: number } | null;
}

export type UpdaterEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdaterScript {
  /** What a check finds: nothing, or the new version. */
  update: { version: string; currentVersion: string; date?: string; body?: string } | null;
  /** When set, the check fails with this value. */
  checkError?: unknown;
  /** Progress events sent during download and install. */
  events?: UpdaterEvent[];
  /** When set, download and install fails with this value after the events. */
  installError?: unknown;
}

export interface Transport {
  deliver(label: string, message: HostMessage): void | Promise<void>;
  openWindow?(window: FakeWindow): Promise<void>;
}

interface Listener {
  id: number;
  window: string;
  event: string;
  callback: number;
}

export const DEFAULT_MONITOR: Monitor = {
  name: "Built-in Display",
  scaleFactor: 2,
  position: { x: 0, y: 0 },
  size: { width: 3024, height: 1964 },
  workArea: { position: { x: 0, y: 50 }, size: { width: 3024, height: 1890 } },
};

export class FakeNative {
  readonly invokeKey: string;
  readonly calls: CallRecord[] = [];
  readonly emitted: EmittedEvent[] = [];
  readonly windows = new Map<string, FakeWindow>();
  readonly settings = new Map<string, string>();
  /** The base of the page's edits of `state_v1`; `read`: the text read under it, split at the first edit. */
  private stateDocument: (StateDocument & { read?: string }) | undefined;
  /**
   * Whether `state_v1` is served in parts (get_state_head_command), as the program serves a text
   * the page wrote; else the head command answers null and the page reads the text whole.
   */
  stateInParts = false;
  /** The lists of the text last served in parts, under the base it was served with. */
  private servedLists: { id: string; lists: Map<string, string[]> } | undefined;
  readonly opened: string[] = [];
  /** Messages sent to windows that no transport could take. */
  readonly rejectedKeys: string[] = [];
  platform = "macos";
  /** The application token the native side keeps (get_app_jwt / set_app_jwt). */
  token: string | null = null;
  regions = [
    { label: "US (Default)", url: "https://api-us.vantrel.com" },
    { label: "EU", url: "https://api-eu.vantrel.com" },
  ];
  monitor: Monitor | null = DEFAULT_MONITOR;
  updater: UpdaterScript = { update: null };
  restarts = 0;
  transport: Transport | undefined;

  private readonly handlers = new Map<string, Handler>();
  private readonly listeners: Listener[] = [];
  private readonly heldListens = new Map<string, Promise<void>>();
  private readonly nativeListeners = new Map<string, Array<(payload: unknown, from: string) => void>>();
  private nextListenerId = 1;

  constructor(options: { invokeKey?: string; windows?: string[] } = {}) {
    this.invokeKey = options.invokeKey ?? "fake-invoke-key";
    for (const label of options.windows ?? ["main"]) {
      this.windows.set(label, { label, url: "index.html", options: {}, visible: true, position: null });
    }
  }

  // --- scripting -------------------------------------------------------------------------------

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  reply(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Makes the command fail in its own error form: a `SerializableError` or a plain text. */
  fail(cmd: string, message: string, code = "INTERNAL_ERROR"): this {
    const form = COMMAND_ERROR_FORMS.get(cmd);
    const value = form === "text" ? message : serializableError(code, message);
    return this.on(cmd, () => {
      throw new CommandFailure(value);
    });
  }

  /** What get_key_value_command does with its arguments: the text, which a named base then holds. */
  readSetting(args: Record<string, unknown>): string | null {
    const text = this.settings.get(String(args.key));
    if (typeof args.stateBase === "string") this.stateDocument = { id: args.stateBase, seq: 0, members: new Map(), read: text };
    return text ?? null;
  }

  /**
   * What set_key_value_command does with its arguments, for handlers that wrap it: stores the
   * value, or for `state_v1` the whole text an edit makes of its base.
   */
  writeSetting(args: Record<string, unknown>): null {
    const key = String(args.key);
    const value = String(args.value);
    if (key !== "state_v1") {
      this.settings.set(key, value);
      return null;
    }
    if (args.stateEdit !== true) {
      if (typeof args.stateBase === "string" && this.stateDocument?.id === args.stateBase) return null;
      this.settings.set(key, value);
      this.stateDocument = typeof args.stateBase === "string" ? documentOf(args.stateBase, value, true) : undefined;
      return null;
    }
    const edit = JSON.parse(value) as { base: string; seq: number; members: Record<string, unknown> };
    let doc = this.stateDocument;
    if (!doc || doc.id !== edit.base || doc.seq + 1 < edit.seq || doc.seq > edit.seq)
      throw new CommandFailure(serializableError("VALIDATION_ERROR", NOT_THE_BASE));
    if (doc.seq === edit.seq) return null;
    if ("read" in doc) doc = { ...documentOf(doc.id, doc.read, false), seq: doc.seq };
    const members = new Map(doc.members);
    for (const [member, change] of Object.entries(edit.members)) {
      if (change === null || typeof change === "string") {
        members.set(member, change);
        continue;
      }
      const was = doc.members.get(member);
      const items: string[] = [];
      for (const segment of change as Array<string | [number, number]>) {
        if (typeof segment === "string") items.push(segment);
        else if (Array.isArray(was) && segment[1] <= was.length) items.push(...was.slice(segment[0], segment[1]));
        else throw new CommandFailure(serializableError("VALIDATION_ERROR", `Validation error: Invalid state edit: a run of \`${member}\` is not among the base's items`));
      }
      members.set(member, items);
    }
    const next = { id: doc.id, seq: edit.seq, members };
    this.settings.set(key, composedText(next));
    this.stateDocument = next;
    return null;
  }

  /** What get_state_head_command does: the head of the stored text, or null when it is read whole. */
  readStateHead(args: Record<string, unknown>): string | null {
    const text = this.settings.get("state_v1");
    const base = String(args.base);
    const window = Number(args.window);
    if (!this.stateInParts) return null;
    if (text === undefined) {
      this.stateDocument = { id: base, seq: 0, members: new Map(), read: text };
      this.servedLists = { id: base, lists: new Map() };
      return JSON.stringify({ counts: { recordings: 0, voiceItems: 0 }, state: null });
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return null;
    }
    // Served in parts only as the page writes it: a list's items all objects.
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed) || JSON.stringify(parsed) !== text) return null;
    const object = parsed as Record<string, unknown>;
    const lists = new Map<string, string[]>();
    const head: Record<string, unknown> = {};
    for (const [member, value] of Object.entries(object)) {
      if (!STATE_DOCUMENT_MEMBERS.includes(member)) continue;
      if (STATE_LISTS.has(member) && Array.isArray(value)) {
        if (!value.every((item) => typeof item === "object" && item !== null && !Array.isArray(item))) return null;
        lists.set(member, value.map((item) => JSON.stringify(item)));
        head[member] = value.slice(0, window);
      } else {
        head[member] = value;
      }
    }
    this.stateDocument = documentOf(base, text, true);
    this.servedLists = { id: base, lists };
    return JSON.stringify({ counts: { recordings: lists.get("recordings")?.length ?? 0, voiceItems: lists.get("voiceItems")?.length ?? 0 }, state: head });
  }

  /** What get_state_items_command does: a piece of a list of the text last served in parts. */
  readStateItems(args: Record<string, unknown>): string {
    const served = this.servedLists;
    const items = served && served.id === args.base ? (served.lists.get(String(args.list)) ?? []) : undefined;
    const from = Number(args.from);
    if (!items || from > items.length) throw new CommandFailure(serializableError("VALIDATION_ERROR", "Validation error: The stored state is not the base of this read"));
    return `[${items.slice(from, from + this.stateItemsPerPiece).join(",")}]`;
  }

  /** How many items a piece of a list served in parts holds. */
  stateItemsPerPiece = 50;

  callsOf(cmd: string): CallRecord[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** Native listeners see every event the pages emit to all windows. */
  onPageEvent(event: string, listener: (payload: unknown, from: string) => void): void {
    const list = this.nativeListeners.get(event) ?? [];
    list.push(listener);
    this.nativeListeners.set(event, list);
  }

  /** Emits an event from the native side, to all windows or to one. */
  async emitNative(event: string, payload: unknown = null, target: string | null = null): Promise<void> {
    await this.dispatchEvent("native", event, payload, target);
  }

  /**
   * Holds the answers to the window's listen registrations until the returned function is
   * called; as in the program, a listener receives events only from its answer on.
   */
  holdListens(window: string): () => void {
    let release: () => void = () => {};
    this.heldListens.set(window, new Promise<void>((resolve) => (release = resolve)));
    return () => {
      this.heldListens.delete(window);
      release();
    };
  }

  listenerCount(event: string, window?: string): number {
    return this.listeners.filter((l) => l.event === event && (window === undefined || l.window === window)).length;
  }

  // --- the wire -------------------------------------------------------------------------------

  /** A page message (JSON text) from the window `label`. */
  async receive(label: string, text: string): Promise<void> {
    let message: PageMessage;
    try {
      message = JSON.parse(text) as PageMessage;
    } catch {
      return;
    }
    if (message?.kind !== "invoke") return;
    if (message.key !== this.invokeKey) {
      this.rejectedKeys.push(String(message.cmd));
      return;
    }
    const payload = message.payload;
    const args = typeof payload === "object" && payload !== null && !Array.isArray(payload) ? payload : {};
    this.calls.push({ window: label, cmd: message.cmd, args: payload });
    let reply: HostMessage;
    try {
      const value = await this.dispatch(label, message.cmd, args as Record<string, unknown>);
      reply = { kind: "reply", id: message.id, ok: true, value: value === undefined ? null : value };
    } catch (error) {
      reply = { kind: "reply", id: message.id, ok: false, error: rejectionValue(error) };
    }
    await this.transport?.deliver(label, reply);
  }

  /**
   * A text answer at least this long is handed to the page as a `text` message before the
   * answer, which then has no body and names it, as the program does with a text of megabytes.
   */
  handOverTextsFrom = Infinity;
  private handedTexts = 0;

  /** A raw-body invocation; answers with the HTTP status and JSON body the host sends. */
  async receiveRaw(
    label: string,
    cmd: string,
    headers: Record<string, string>,
    body: Uint8Array,
  ): Promise<{ status: number; body: string; contentType: string; handedText?: string }> {
    const lower: Record<string, string> = {};
    for (const [name, value] of Object.entries(headers)) lower[name.toLowerCase()] = value;
    if (lower["vantrel-invoke-key"] !== this.invokeKey) {
      this.rejectedKeys.push(cmd);
      return { status: 403, body: JSON.stringify("invalid invoke key"), contentType: "application/json" };
    }
    delete lower["vantrel-invoke-key"];
    const raw: RawRequest = { body: new Uint8Array(body), headers: lower };
    // The settings commands read their key from a header and a written value from the body, as
    // the native side does; their handlers see the same arguments either way.
    const settingsArgs = SETTINGS_COMMANDS.has(cmd) ? rawSettingsArgs(cmd, raw) : null;
    this.calls.push({ window: label, cmd, args: settingsArgs instanceof CommandFailure ? null : settingsArgs, raw });
    try {
      if (settingsArgs instanceof CommandFailure) throw settingsArgs;
      const value = await this.dispatch(label, cmd, settingsArgs ?? {}, raw);
      // A text result travels as the body itself; every other one as its JSON text.
      if (typeof value === "string" && value.length >= this.handOverTextsFrom && this.transport) {
        const id = String(++this.handedTexts);
        // In pieces, as the program hands a text of megabytes over.
        const piece = Math.ceil(value.length / 3);
        for (let at = 0; at < value.length; at += piece) await this.transport.deliver(label, { kind: "text", id, text: value.slice(at, at + piece) });
        return { status: 200, body: "", contentType: "text/plain; charset=utf-8", handedText: id };
      }
      if (typeof value === "string") return { status: 200, body: value, contentType: "text/plain; charset=utf-8" };
      return { status: 200, body: JSON.stringify(value === undefined ? null : value), contentType: "application/json" };
    } catch (error) {
      return { status: 400, body: JSON.stringify(rejectionValue(error)), contentType: "application/json" };
    }
  }

  private async dispatch(label: string, cmd: string, args: Record<string, unknown>, raw?: RawRequest): Promise<unknown> {
    if (cmd.startsWith("plugin:")) return this.plugin(label, cmd, args);
    const handler = this.handlers.get(cmd) ?? this.defaultHandler(cmd);
    if (!COMMAND_ERROR_FORMS.has(cmd) && !this.handlers.has(cmd)) {
      throw new CommandFailure(`Command ${cmd} not found`);
    }
    if (!handler) throw new CommandFailure(`fake native side: no handler for ${cmd}`);
    return handler(args, { window: label, raw });
  }

  private defaultHandler(cmd: string): Handler | undefined {
    switch (cmd) {
      // Without a script the fake behaves like a program started for the first time.
      case "is_onboarding_completed_command":
        return () => this.settings.get("onboarding_completed") === "true";
      case "set_onboarding_completed_command":
        return () => {
          this.settings.set("onboarding_completed", "true");
          return null;
        };
      case "get_selected_server_url_command":
        return () => this.settings.get("selected_server_url") ?? null;
      case "set_selected_server_url_command":
        return (args) => {
          this.settings.set("selected_server_url", String(args.url));
          return null;
        };
      case "get_available_regions_command":
        return () => this.regions;
      case "detect_user_region_command":
        return () => ({ country: "DE", region: "eu" });
      case "get_app_jwt":
        return () => this.token;
      case "set_app_jwt":
        return (args) => {
          this.token = typeof args.token === "string" ? args.token : null;
          return null;
        };
      case "verify_consent_command":
        return () => ({ requiresReconsent: false });
      case "fetch_runtime_ai_config":
        return () => ({});
      case "get_default_task_configurations":
        return () => ({});
      case "get_key_value_command":
        return (args) => this.readSetting(args);
      case "set_key_value_command":
        return (args) => this.writeSetting(args);
      case "get_state_head_command":
        return (args, context) => this.readStateHead(readArguments(args, context));
      case "get_state_items_command":
        return (args, context) => this.readStateItems(readArguments(args, context));
      case "log_client_error":
        return () => null;
      // Both global shortcuts register.
      case "clear_native_shortcuts_command":
        return () => null;
      case "set_dictation_listening_command":
        return () => null;
      case "configure_native_shortcuts_command":
        return () => ({ video: { registered: true, error: null }, voice: { registered: true, error: null } });
      default:
        return undefined;
    }
  }

  private async plugin(label: string, cmd: string, args: Record<string, unknown>): Promise<unknown> {
    if (label === "hud" && HUD_DENIED_PREFIXES.some((prefix) => cmd.startsWith(prefix))) {
      throw new CommandFailure(`Command ${cmd} not allowed by ACL`);
    }
    const custom = this.handlers.get(cmd);
    if (custom) return custom(args, { window: label });
    switch (cmd) {
      case "plugin:event|listen": {
        const held = this.heldListens.get(label);
        if (held) await held;
        const id = this.nextListenerId++;
        this.listeners.push({ id, window: label, event: String(args.event), callback: Number(args.handler) });
        return id;
      }
      case "plugin:event|unlisten": {
        const index = this.listeners.findIndex((l) => l.id === args.eventId && l.window === label);
        if (index >= 0) this.listeners.splice(index, 1);
        return null;
      }
      case "plugin:event|emit":
        await this.dispatchEvent(label, String(args.event), args.payload ?? null, null);
        return null;
      case "plugin:event|emit_to":
        await this.dispatchEvent(label, String(args.event), args.payload ?? null, String(args.target));
        return null;
      case "plugin:window|get_all_windows":
        return [...this.windows.keys()];
      case "plugin:window|show":
      case "plugin:window|hide": {
        const window = this.requireWindow(args.label);
        window.visible = cmd.endsWith("show");
        return null;
      }
      case "plugin:window|set_position": {
        const window = this.requireWindow(args.label);
        const value = args.value as { Logical?: { x: number; y: number } } | undefined;
        if (!value?.Logical) throw new CommandFailure("invalid position");
        window.position = { x: value.Logical.x, y: value.Logical.y };
        return null;
      }
      case "plugin:window|current_monitor":
        this.requireWindow(args.label);
        return this.monitor;
      case "plugin:webview|create_webview_window": {
        const options = (args.options ?? {}) as Record<string, unknown>;
        const windowLabel = typeof options.label === "string" ? options.label : "main";
        if (this.windows.has(windowLabel)) {
          throw new CommandFailure(`a window with label \`${windowLabel}\` already exists`);
        }
        const window: FakeWindow = {
          label: windowLabel,
          url: typeof options.url === "string" ? options.url : "index.html",
          options,
          visible: options.visible !== false,
          position:
            typeof options.x === "number" && typeof options.y === "number" ? { x: options.x, y: options.y } : null,
        };
        this.windows.set(windowLabel, window);
        await this.transport?.openWindow?.(window);
        return null;
      }
      case "plugin:os|platform":
        return this.platform;
      case "plugin:shell|open":
        this.opened.push(String(args.path));
        return null;
      case "plugin:process|restart":
        this.restarts += 1;
        return null;
      case "plugin:updater|check": {
        if (this.updater.checkError !== undefined) throw new CommandFailure(this.updater.checkError);
        const update = this.updater.update;
        return update ? { rid: 1, date: null, body: null, ...update } : null;
      }
      case "plugin:updater|download_and_install": {
        for (const event of this.updater.events ?? []) {
          await this.transport?.deliver(label, { kind: "callback", callback: Number(args.onEvent), payload: event });
        }
        if (this.updater.installError !== undefined) throw new CommandFailure(this.updater.installError);
        return null;
      }
      default:
        throw new CommandFailure(`Command ${cmd} not allowed by ACL`);
    }
  }

  private requireWindow(label: unknown): FakeWindow {
    const window = this.windows.get(String(label));
    if (!window) throw new CommandFailure("window not found");
    return window;
  }

  private async dispatchEvent(from: string, event: string, payload: unknown, target: string | null): Promise<void> {
    this.emitted.push({ from, event, payload, target });
    if (target === null) {
      for (const listener of this.nativeListeners.get(event) ?? []) listener(payload, from);
    }
    const receivers = this.listeners.filter((l) => l.event === event && (target === null || l.window === target));
    for (const listener of receivers) {
      await this.transport?.deliver(listener.window, {
        kind: "callback",
        callback: listener.callback,
        payload: { event, id: listener.id, payload },
      });
    }
  }
}

function rejectionValue(error: unknown): unknown {
  if (error instanceof CommandFailure) return error.value;
  if (error instanceof Error) return error.message;
  return error;
}
