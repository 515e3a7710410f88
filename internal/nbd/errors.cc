// placeholder until the NBD layer lands
