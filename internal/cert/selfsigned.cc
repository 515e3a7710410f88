// placeholder until the runtime certificate lands
