/** The Voice view's place in the shell; its content is built in this folder. */
export function VoiceView() {
  return <section aria-label="Voice" data-view="voice" className="flex flex-col gap-6" />;
}
