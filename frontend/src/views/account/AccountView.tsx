/** The Account view's place in the shell; its content is built in this folder. */
export function AccountView() {
  return <section aria-label="Account" data-view="account" className="flex flex-col gap-6" />;
}
