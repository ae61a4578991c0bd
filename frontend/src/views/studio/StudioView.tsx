/** The Studio view's place in the shell; its content is built in this folder. */
export function StudioView() {
  return <section aria-label="Studio" data-view="studio" className="flex flex-col gap-6" />;
}
